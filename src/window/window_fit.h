// How big a window may be, and where it goes, for the whole of it to lie
// within a monitor's work area: its content and the frame around it (a title
// bar and borders, drawn by the toolkit or by the window manager; never a
// shadow, which may fall off the screen). Plain arithmetic, apart from the
// toolkit that measures the frame.
#pragma once

#include <algorithm>

namespace quillmere::platform {

struct WindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSize&) const = default;
};

struct WindowRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const WindowRect&) const = default;
};

// A window's inner size: the wanted size where the work area holds it and
// the frame around it, else as much as the area holds, never below the
// minimum nor below one pixel. `frame` is the room the frame takes: both
// borders across, the title bar and borders down. An area of 0 is unknown and
// limits nothing.
inline WindowSize fit_window_size(WindowSize wanted, WindowSize minimum, WindowSize area,
                                  WindowSize frame = {}) {
  auto fit = [](int want, int least, int room, int taken) {
    if (room > 0 && want > room - taken) want = room - taken;
    return std::max({want, least, 1});
  };
  return {fit(wanted.width, minimum.width, area.width, frame.width),
          fit(wanted.height, minimum.height, area.height, frame.height)};
}

// Where a window whose outer rectangle (frame included) is `outer` goes to lie
// within the area: centred in it when asked, else moved no further than it
// takes; at the area's top left edge along a side it is too big for. An area
// of 0 is unknown and moves nothing.
inline WindowRect place_window(WindowRect outer, WindowRect area, bool centred) {
  auto place = [centred](int pos, int size, int start, int room) {
    if (room <= 0) return pos;
    if (size >= room) return start;
    if (centred) return start + (room - size) / 2;
    return std::clamp(pos, start, start + room - size);
  };
  return {place(outer.x, outer.width, area.x, area.width),
          place(outer.y, outer.height, area.y, area.height), outer.width, outer.height};
}

}  // namespace quillmere::platform
