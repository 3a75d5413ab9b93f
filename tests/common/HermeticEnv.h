#pragma once
// What a test program finds of the machine: every test program starts (HermeticEnv.cpp) with a home
// and XDG folders of its own, no desktop session and a PATH of only the programs of the packages the
// project installs (tests/system_bin.py), whatever the person running the tests has.

#include <string>

namespace testenv {

// The folder of those programs.
std::string SystemBin();

// A PATH with a folder of the test's own programs (fakes) before those programs.
inline std::string PathWith(const std::string& fakes) { return fakes + ":" + SystemBin(); }

}  // namespace testenv
