// The application's data directory and the folders under it, and atomic file
// writes (temporary file + rename).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// The data directory: set by setDataDirectory (tests, the --data-dir option),
// else $ZIZAR_DATA_DIR, else $XDG_DATA_HOME/zizar, else ~/.local/share/zizar.
// Created on first use.
std::filesystem::path dataDirectory();
void setDataDirectory(const std::filesystem::path& dir);
// <data>/Documents, created on first use.
std::filesystem::path documentsDirectory();

// Takes the platform's own options out of argv: "--data-dir DIR" or
// "--data-dir=DIR" and "--settings FILE" or "--settings=FILE". argc/argv are
// updated in place so the caller sees only the remaining arguments. An option
// without its value (last, or "--settings=") makes it return false with the
// problem in *error.
bool consumePlatformOptions(int& argc, char** argv, std::string* error = nullptr);

// Writes bytes to path through a temporary file in the same folder that is
// renamed over path, so readers never see a half-written file. Creates the
// parent folder. Returns false (path untouched) on failure.
bool writeFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes);
bool writeFileAtomically(const std::filesystem::path& path, std::string_view text);
// Whether writeFileAtomically flushes the file to the disk before the rename
// (on by default). Only for fuzzers and tests that write a throw-away file per
// run, where the flush is all the cost and protects nothing.
void setWritesSyncedForTesting(bool on);
// Reads a whole file; false when it cannot be read.
bool readFile(const std::filesystem::path& path, std::string& out);

}  // namespace platform
