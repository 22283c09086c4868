// The daily log file's names and lines (pure helpers of Logging).
#pragma once

#include <string>
#include <string_view>

#include "SRIDCardReader/codec/local_time.h"

namespace sr {

// One line: sn, an empty field, "iOS" + system version, the time of writing
// "yyyyMMdd HH:mm:ss.SSS", the message, and a line feed.
std::string buildLogLine(std::string_view sn, std::string_view systemVersion,
                         const LocalTime& writtenAt, std::string_view message);

// A day's file name, "yyyyMMdd.log".
std::string logFileName(std::string_view day);

// True for exactly eight ASCII digits: the only text that may name a day file.
bool isLogDay(std::string_view day);

}  // namespace sr
