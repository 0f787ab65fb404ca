/*
 * Produces the JavaScript texts that are put into the pages of windows; nothing here runs them.
 * The bridge text is a template whose placeholders bridge_init_script fills by plain text
 * replacement, taking the machine name from the system through this_machine and page_arch_name.
 * The confirmation text needs no filling and is handed out as it stands. No state is kept:
 * bridge_init_script starts from a fresh copy of the template each time.
 */
#include "windows/bridge_scripts.hpp"

#include <sys/utsname.h>

#include "foundation/json.hpp"

namespace lwcore {

namespace {

// Everything but window.lwcodeDesktop stays inside the function. The page API is
// window.__LUMENWEAVER__: core.invoke(cmd, args) and event.listen(name, handler) resolving to an
// unlisten function.
constexpr std::string_view kBridgeTemplate = R"JS((() => {
  const host = window.__LUMENWEAVER__;
  if (!host || !host.core || typeof host.core.invoke !== 'function' || 'lwcodeDesktop' in window) return;
  const invoke = (cmd, args) => host.core.invoke(cmd, args === undefined ? {} : args);
  const obj = (x) => (x !== null && typeof x === 'object' ? x : {});
  const dirText = (dirPath) => (dirPath ? String(dirPath) : '');
  const listen = (event, callback) => {
    if (typeof callback !== 'function') return () => {};
    const deliver = (message) => {
      try {
        const wrapped = message !== null && message !== undefined &&
          Object.prototype.hasOwnProperty.call(Object(message), 'payload');
        callback(wrapped ? message.payload : message);
      } catch (error) {
        console.error('lwcodeDesktop listener failed', error);
      }
    };
    let subscription;
    try {
      subscription = Promise.resolve(host.event.listen(event, deliver));
    } catch (error) {
      subscription = Promise.reject(error);
    }
    subscription.catch(() => {});
    return () => {
      subscription.then((unlisten) => (typeof unlisten === 'function' ? unlisten() : undefined)).catch(() => {});
    };
  };
  const core = __CORE_VERSION__;
  const desktop = {
    isElectron: false,
    isDesktop: true,
    isCoreShell: true,
    singleWindow: true,
    shell: 'lumenweaver',
    platform: '__PLATFORM__',
    arch: '__ARCH__',
    pickDirectory: (options = {}) => invoke('desktop_pick_directory', { options: obj(options) }),
    pickWorkspaceTarget: (options = {}) =>
      invoke('desktop_pick_directory', { options: Object.assign({}, obj(options), { workspaceTarget: true }) }),
    pickFile: (options = {}) => invoke('desktop_pick_file', { options: obj(options) }),
    openWorkspaceWindow: (payload = {}) => invoke('desktop_open_workspace_window', { payload: obj(payload) }),
    openAppWindow: (payload = {}) => invoke('desktop_open_app_window', { payload: obj(payload) }),
    listWindows: () => invoke('desktop_list_windows'),
    focusWindow: (payload = {}) => invoke('desktop_focus_window', { payload: obj(payload) }),
    notifyWorkspaceSwitch: (dirPath) => invoke('desktop_notify_workspace_switch', { dirPath: dirText(dirPath) }),
    isWorkspaceOpen: (dirPath) => invoke('desktop_is_workspace_open', { dirPath: dirText(dirPath) }),
    getSetupState: () => invoke('desktop_get_setup_state'),
    setSetupState: (payload = {}) => invoke('desktop_set_setup_state', { payload: obj(payload) }),
    getPermissionStatus: () => invoke('desktop_permission_status'),
    requestPermissions: () => invoke('desktop_request_permissions'),
    openPermissionSettings: (payload = {}) => invoke('desktop_open_permission_settings', { payload: obj(payload) }),
    onMenuAction: (callback) => listen('lwcode:menu-action', callback),
    checkForUpdates: () => invoke('update_check'),
    installUpdate: () => invoke('update_install'),
    getUpdateStatus: () => invoke('update_status'),
    onUpdateEvent: (callback) => listen('lwcode:update-event', callback),
    restartBackend: () => invoke('desktop_restart_backend'),
    toggleDevTools: () => invoke('desktop_toggle_devtools'),
    versions: Object.freeze({ core, electron: '', node: '', chrome: '' }),
  };
  Object.defineProperty(window, 'lwcodeDesktop', {
    value: Object.freeze(desktop),
    writable: false,
    configurable: false,
    enumerable: true,
  });
})();
)JS";

// The replacement returns a promise, and a promise object counts as true in a condition, so a page
// that tests the result without awaiting it would go ahead whatever the user picks. The try covers
// the String conversion as well as the dialog call, so a message that cannot be converted also
// ends as false.
constexpr std::string_view kConfirmScript = R"JS((() => {
  const host = window.__LUMENWEAVER__;
  if (!host || !host.core || typeof host.core.invoke !== 'function') return;
  const invoke = host.core.invoke;
  // Pages must await it: the native dialog answers later than a synchronous confirm could.
  window.confirm = async (message) => {
    try {
      const choice = await invoke('plugin:dialog|message', {
        message: message === undefined ? '' : String(message),
        buttons: ['OK', 'Cancel'],
      });
      return choice === 'OK';
    } catch (error) {
      console.error('Confirmation unavailable; action cancelled.', error);
      return false;
    }
  };
})();
)JS";

// The search resumes behind the inserted text, so a replacement that contains the marker is not
// filled again and the loop ends. `from` must not be empty: an empty pattern matches at every
// position and the loop would never finish.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// When uname fails the machine counts as x86_64, and bridge_init_script then fills in "x64".
std::string this_machine() {
    struct utsname u {};
    if (uname(&u) != 0) return "x86_64";
    return u.machine;
}

}  // namespace

std::string page_arch_name(std::string_view machine) {
    if (machine == "x86_64" || machine == "amd64") return "x64";
    if (machine == "aarch64" || machine == "arm64") return "arm64";
    // The length test comes first and keeps the index and substr(2) in range. The second character
    // is not looked at: "i386" and "i686" both leave "86".
    if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") return "ia32";
    // Has to follow the "arm64" test, because this prefix would match that name too; "armv7l"
    // becomes "arm".
    if (machine.starts_with("arm")) return "arm";
    return std::string(machine);
}

std::string_view bridge_script_template() { return kBridgeTemplate; }

std::string bridge_init_script(std::string_view core_version) {
    std::string script(kBridgeTemplate);
    std::string version;
    // The quotes come from here: the template has __CORE_VERSION__ bare, while the other two
    // placeholders already stand between quotes.
    fdn::json::write_string(version, core_version);
    replace_all(script, "__PLATFORM__", "linux");
    replace_all(script, "__ARCH__", page_arch_name(this_machine()));
    // Goes last because each pass scans the whole text: a version that held "__ARCH__" would be
    // altered if the architecture were filled in after it.
    replace_all(script, "__CORE_VERSION__", version);
    return script;
}

std::string_view confirm_dialog_script() { return kConfirmScript; }

}  // namespace lwcore
