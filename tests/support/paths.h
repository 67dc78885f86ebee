// Where the tests find the built programs and the sources.
#pragma once

#include <string>

namespace tarnix::test {

// A program built in src/, e.g. BinaryPath("tarnix-local").
std::string BinaryPath(const std::string& name);
std::string SourcePath(const std::string& relative);

}  // namespace tarnix::test
