#include "build_paths.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace fdn::test {

std::string source_dir() { return LW_SOURCE_DIR; }
std::string build_dir() { return LW_BUILD_DIR; }

KeptPicture::KeptPicture(std::string name) : kept_(build_dir() + "/lumenweaver-core/" + name) {
    static std::atomic<unsigned> made{0};
    path_ = build_dir() + "/lumenweaver-core/." + name + "." + std::to_string(::getpid()) + "-" +
            std::to_string(made++);
    (void)std::remove(path_.c_str());
}

KeptPicture::~KeptPicture() {
    // A rename within one folder replaces the kept picture whole, so nobody sees it half written.
    if (std::rename(path_.c_str(), kept_.c_str()) != 0) (void)std::remove(path_.c_str());
}

}  // namespace fdn::test
