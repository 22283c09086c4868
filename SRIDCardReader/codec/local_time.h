// Local wall-clock time as the SR driver's log writer needs it: the day that
// names a log file and the time stamp of a line, in the device's time zone.
// (The platform clock is monotonic and has no calendar.)
#pragma once

#include <functional>
#include <string>

namespace sr {

struct LocalTime {
  int year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

using LocalTimeSource = std::function<LocalTime()>;

// Now, in the time zone of the device.
LocalTime localTimeNow();

// "yyyyMMdd".
std::string formatDay(const LocalTime& t);
// "yyyyMMdd HH:mm:ss.SSS".
std::string formatStamp(const LocalTime& t);

}  // namespace sr
