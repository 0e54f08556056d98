// The page's tests in Debian's Chromium.
import { pageTests } from './suite.mjs';

pageTests('chromium');
