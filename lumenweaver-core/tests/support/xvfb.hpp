#pragma once
// A private X server for tests that open real windows: Xvfb picks a free display number itself
// (-displayfd), and the test points DISPLAY at it until the fixture ends.
#include <string>
#include <string_view>

#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace lwcore::test {

class Xvfb {
public:
    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // ":<n>", or empty when the server did not start.
    const std::string& display() const { return display_; }

private:
    // One try: sets display_ when the server answered with its display.
    void start();

    int pid_ = -1;
    std::string display_;
};

// What a test in this process needs to open real windows: a private X server, and a temporary home
// with its XDG folders (a private 0700 runtime folder among them) in the process environment, since the
// toolkit and the web engine read it themselves. Everything is put back when the session ends.
class DesktopSession {
public:
    explicit DesktopSession(std::string_view home_prefix);

    // Empty when the X server did not start.
    const std::string& display() const { return xvfb_.display(); }
    const fdn::test::TempDir& home() const { return home_; }

private:
    Xvfb xvfb_;
    fdn::test::TempDir home_;
    EnvGuard env_;
};

}  // namespace lwcore::test
