// The page's tests in Debian's Firefox ESR.
import { pageTests } from './suite.mjs';

pageTests('firefox');
