// Prints the scripts the shell gives pack windows, filled as this build fills them, as one JSON object
// {"coreVersion", "bridge", "confirm"}: the page tests run them in a browser.
#include <cstdio>

#include "foundation/json.hpp"
#include "records/runtime_manifest.hpp"
#include "windows/bridge_scripts.hpp"

int main() {
    namespace json = fdn::json;
    const std::string version(lwcore::kShellVersion);
    json::Value out = json::Value::ordered_object()
                          .set("coreVersion", version)
                          .set("bridge", lwcore::bridge_init_script(version))
                          .set("confirm", std::string(lwcore::confirm_dialog_script()));
    const std::string text = json::to_compact(out) + "\n";
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0 ? 0 : 1;
}
