#pragma once
// A private X server for tests that open real windows: Xvfb picks a free display number itself
// (-displayfd), and the test points DISPLAY at it until the fixture ends.
#include <string>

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
    int pid_ = -1;
    std::string display_;
};

}  // namespace lwcore::test
