#pragma once
// The content of the shell's pages for a desktop a test makes: the programs the desktop starts itself
// (the system's opener) get this test process's environment, as a shell's get the environment its
// entry read.
#include <memory>

#include "app_config/app_config.hpp"
#include "platform/desktop_types.hpp"
#include "platform/environment.hpp"

namespace lwcore::test {

inline std::shared_ptr<const DesktopContent> shown_content(const AppContext& context) {
    DesktopContent content = desktop_content(context);
    content.child_environment = platform::Environment::process().entries();
    return std::make_shared<const DesktopContent>(std::move(content));
}

}  // namespace lwcore::test
