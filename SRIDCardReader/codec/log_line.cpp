/*
 * Builds log lines and day-file names, and checks that a day text has the form such a name needs.
 */
#include "SRIDCardReader/codec/log_line.h"

namespace sr {

std::string buildLogLine(std::string_view sn, std::string_view systemVersion,
                         const LocalTime& writtenAt, std::string_view message) {
  std::string line;
  // The empty append stands for the blank second field, so the line begins with sn, two commas and
  // "iOS".
  line.append(sn).append(",").append("").append(",iOS").append(systemVersion).append(",");
  line.append(formatStamp(writtenAt)).append(",").append(message).append("\n");
  return line;
}

std::string logFileName(std::string_view day) { return std::string(day) + ".log"; }

bool isLogDay(std::string_view day) {
  if (day.size() != 8) return false;
  for (char c : day)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace sr
