// The apps overview through a running re-diru whose host profile points the runtime manager, the
// local runtime's projection and the registered services at scripted loopback peers, with catalogs,
// project folders, registrations and registry files written here.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <unicode/uvernum.h>

#include "foundation/fs.hpp"
#include "foundation/json.hpp"
#include "support/loopback.hpp"
#include "support/scripted_peer.hpp"
#include "support/service_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = fdn::json;
using namespace rediru::testing;
using json::Value;

const std::string kSchemaV1 = "app-instance-projection.v1";

// A loopback listener whose accept queue is full: further connection attempts get no answer at all.
class StalledListener {
public:
    // One connection is opened here and never accepted, so it keeps the only place in the queue
    // taken. A later attempt to connect then hangs instead of being refused, which is the
    // difference from closed_origin(): refusal is immediate, silence has to be ended by the
    // caller's own deadline.
    StalledListener() {
        listener_ = fdn::test::listen_on_loopback(0, 0);
        if (listener_ < 0) throw std::runtime_error("cannot listen");
        port_ = fdn::test::bound_port(listener_);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("cannot fill");
    }
    // Both sockets have to stay open while the service may still probe the port. Once the listener
    // is closed, a connection attempt is refused at once and the case no longer exercises a
    // deadline.
    ~StalledListener() {
        ::close(filler_);
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    int filler_ = -1;
    std::uint16_t port_ = 0;
};

// An origin that refuses connections: its port stays reserved for the rest of the test program.
std::string closed_origin() {
    // Growing a deque at its end leaves the existing elements where they are, so the reserved
    // ports are neither moved nor released by later calls. Each call adds one more reservation, so
    // two calls in one test give two different origins.
    static std::deque<fdn::test::ReservedPort> held;
    return held.emplace_back().origin();
}

// A parse failure marks the test as failed but does not stop it: the caller goes on with a default
// Value, and the offending text is in the failure message.
Value parsed(const std::string& text) {
    auto v = json::parse_value(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Value();
}

// Follows a dotted path through nested objects and returns the value found there as compact JSON
// text. Strings therefore keep their quotes (a state reads "\"deployed\""), a JSON null reads
// "null", and a name that is not there reads "<absent>", so null and absent stay distinguishable.
// A member whose own name contains a dot cannot be reached.
std::string member(const Value& v, const std::string& path) {
    const Value* at = &v;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto dot = path.find('.', start);
        // For "lwProjects.available" the first pass takes the 10 characters before the dot and
        // sets start to 11. The second finds no further dot, takes the rest of the text and leaves
        // the loop through the break below.
        const std::string name = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        at = at->find(name);
        if (!at) return "<absent>";
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return json::to_compact(*at);
}

// The host: a home with the agent-apps root, projects root and registry file under it, and a host
// profile naming the two peers' bases.
class Host {
public:
    // The profile file must exist before the process starts, since its path is handed over in the
    // environment. The constructor does not wait for the service: a test has to call
    // wait_for_banner() before its first request.
    Host(const std::string& console_base, const std::string& tessery_base, EnvChanges env = {}) {
        apps = tmp.path().string() + "/home/apps";
        projects = tmp.path().string() + "/home/projects";
        registry = tmp.path().string() + "/home/registry.json";
        // Only the apps root is created. The projects folder and the registry file stay absent
        // until a test writes them, and
        // FailedSourcesAreReportedInTheirSectionsAndTheRestIsComplete depends on that to see those
        // sources missing.
        fs::create_directories(apps);
        const std::string profile = tmp.write(
            "profile.json",
            json::to_compact(Value::object()
                                 .set("tesseryRoot", tmp.path().string() + "/home/tessery")
                                 .set("lwAgentAppsRoot", apps)
                                 .set("runtimeManagerBase", console_base)
                                 .set("tesseryBase", tessery_base)
                                 .set("lwProjectsRoot", projects)
                                 .set("serviceRegistryPath", registry)));
        // The map was taken by value, so entries a test passed in, such as LD_LIBRARY_PATH, are
        // kept and the profile path is added beside them.
        env["LW_BASE_HOST_PROFILE"] = profile;
        svc.emplace(ServiceProcess::start(tmp, env));
    }
    // Tests call this after the service is up, and some rewrite the same file between two
    // overviews. They rely on the service reading these files for each overview and not once at
    // its start.
    void write(const std::string& relative_to_home, const std::string& content) const {
        tmp.write("home/" + relative_to_home, content);
    }
    // The status is expected to be 200 even when sources are down, because a failed source is
    // reported inside its own section and not as a failed request.
    Value overview() const {
        auto r = svc->get("/api/apps");
        EXPECT_EQ(r.status, 200) << r.body;
        return parsed(r.body);
    }

    // Declared first and so destroyed last: svc goes before the folder that holds its home, its
    // profile and the files it reads.
    fdn::test::TempDir tmp;
    std::string apps, projects, registry;
    // Optional because the process can be started only after the constructor body has written the
    // profile; there is nothing to initialise it with earlier.
    std::optional<ServiceProcess> svc;
};

// The category id doubles as a folder name: the app's own files belong under apps/3-general/tools.
// A distribution member spelled "Tools" is still expected to find this app.
const std::string kOneApp = R"({"categories":[{"id":"3-general","title":"General","apps":[{"appId":"tools"}]}],"count":1})";

// The first case has both peers refusing connections and the files absent. The second has bases
// from which no request can be built, a plain file in place of the registrations folder, and a
// registry that does not decode. In both, the catalog's app must still be listed.
TEST(AppsOverview, FailedSourcesAreReportedInTheirSectionsAndTheRestIsComplete) {
    struct Case {
        std::string console_base, tessery_base;
        std::string console_error, projection_error;  // error texts, or their beginnings ending in "…"
        // A missing folder and a wrong one are reported differently. Without the folder the
        // registry section is available with "missing":true and no errors; with a plain file of
        // that name it is unavailable with the system's "Not a directory".
        bool distributions_is_file;
        std::string registry;  // empty: no registry file
        std::string distribution_registry, system_services;
    };
    // Reserved before the table because the expected error texts contain these origins.
    const std::string closed_console = closed_origin(), closed_tessery = closed_origin();
    // In the second case one console base lacks a scheme and the projection's base has one that is
    // not HTTP, so both fail while the request is built. The registry's devPort 65536 is one more
    // than the largest port number, 65535, and that single value makes the whole registry
    // unreadable: services comes back empty, not shortened by one entry.
    const Case cases[] = {
        {closed_console, closed_tessery, "error sending request for url (" + closed_console + "/api/console)",
         "error sending request for url (" + closed_tessery + "/api/app-instances/projection)", false, "",
         R"({"available":true,"count":0,"errors":[],"missing":true,"schema":"lw-distribution-registration-v1","source":"<apps>/.distributions"})",
         R"x({"registry":{"available":false,"error":"No such file or directory (os error 2)","source":"<registry>"},"services":[]})x"},
        {"127.0.0.1:3197", "ftp://127.0.0.1:9", "builder error…",
         "builder error for url (ftp://127.0.0.1:9/api/app-instances/projection)", true,
         R"({"schema":"lw-service-registry-export/v1","services":[{"id":"a","name":"n","layer":"l","kind":"k","devPort":65536}]})",
         R"x({"available":false,"count":0,"error":"Not a directory (os error 20)","source":"<apps>/.distributions"})x",
         R"({"registry":{"available":false,"error":"registry JSON: …","source":"<registry>"},"services":[]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.console_base);
        Host host(c.console_base, c.tessery_base);
        ASSERT_TRUE(host.svc->wait_for_banner()) << host.svc->stderr_text();
        host.write("apps/catalog-by-category.json", kOneApp);
        if (c.distributions_is_file) host.write("apps/.distributions", "");
        if (!c.registry.empty()) host.write("registry.json", c.registry);
        const Value overview = host.overview();

        // The complete list of section names is compared, so a section that is added, dropped or
        // renamed fails here before its contents are looked at.
        std::vector<std::string> sections;
        for (const auto& [name, v] : overview.as_object()) sections.push_back(name);
        EXPECT_EQ(sections, (std::vector<std::string>{"distributionRegistry", "distributions", "lwApps", "lwProjects",
                                                      "systemServices", "zuzodApps"}));
        // The ellipsis takes three bytes in UTF-8, and its whole byte length has to be cut off.
        // "builder error…" is compared as the 13-byte beginning "builder error"; a text without
        // the ellipsis must match completely.
        auto matches = [](const std::string& got, const std::string& want) {
            if (want.ends_with("…")) return got.starts_with(want.substr(0, want.size() - std::string("…").size()));
            return got == want;
        };
        const Value& console = *overview.find("lwApps");
        EXPECT_EQ(member(console, "available"), "false");
        EXPECT_EQ(member(console, "source"), "\"" + c.console_base + "/api/console\"");
        EXPECT_TRUE(matches(console.find("error")->as_string(), c.console_error)) << json::to_compact(console);
        const Value& projection = *overview.find("zuzodApps")->find("projection");
        EXPECT_EQ(member(projection, "available"), "false");
        EXPECT_TRUE(matches(projection.find("error")->as_string(), c.projection_error)) << json::to_compact(projection);
        // With the projection unavailable the app does not lose its state: the catalog entry alone
        // is enough for "deployed".
        const Value& app = overview.find("zuzodApps")->find("apps")->as_array().at(0);
        EXPECT_EQ(member(app, "state"), "\"deployed\"");
        EXPECT_EQ(member(overview, "lwProjects.available"), "false");
        EXPECT_EQ(member(overview, "distributions"), "[]");

        // The paths are known only once the Host exists, so the table carries placeholders that
        // are filled in here for each case.
        auto filled = [&](std::string text) {
            text = std::regex_replace(text, std::regex("<apps>"), host.apps);
            return std::regex_replace(text, std::regex("<registry>"), host.registry);
        };
        EXPECT_EQ(member(overview, "distributionRegistry"), filled(c.distribution_registry));
        const std::string services = member(overview, "systemServices");
        const std::string want = filled(c.system_services);
        // Here the ellipsis stands in the middle of the text: what precedes it must open the
        // section and what follows its three bytes (cut + 3) must close it. The decoder's own
        // wording between the two is left open.
        if (auto cut = want.find("…"); cut != std::string::npos)
            EXPECT_TRUE(services.starts_with(want.substr(0, cut)) && services.ends_with(want.substr(cut + 3)))
                << services;
        else
            EXPECT_EQ(services, want);
    }
}

// One service and one peer serve all cases; only the peer's answer changes between them. A section
// that still showed the previous case's answer would fail, so this also checks that the console is
// asked again for each overview.
TEST(AppsOverview, ConsoleSectionForms) {
    ScriptedPeer console;
    Host host(console.origin(), closed_origin());
    ASSERT_TRUE(host.svc->wait_for_banner()) << host.svc->stderr_text();
    const std::string source = console.origin() + "/api/console";
    // Sections are compared as text, so the members must be written here in the order the reply
    // uses, which is alphabetical: available, error, source.
    auto failed = [&](const std::string& error) {
        return R"({"available":false,"error":")" + error + R"(","source":")" + source + "\"}";
    };
    auto available = [&](const std::string& group_host, const std::string& projects) {
        return R"({"available":true,"groupHost":)" + group_host + R"(,"projects":)" + projects + R"(,"source":")" +
               source + "\"}";
    };
    // A body of another shape is not an error as long as it is JSON: "[]" has no members, so
    // groupHost becomes null and projects an empty list, while a projects value of the wrong type
    // is passed on as it came. A status with no standard reason, such as 520, gets a placeholder
    // for one. A silent peer gives the same error text as a refused connection.
    struct Case {
        int status;  // 0: the peer stays silent past the client's 5 s
        std::string body;
        std::string section;
    } cases[] = {
        {200, R"({"projects":[{"id":"p"}],"groupHost":{"name":"g"},"other":1})", available(R"({"name":"g"})", R"([{"id":"p"}])")},
        {200, "[]", available("null", "[]")},
        {200, R"({"projects":"x"})", available("null", R"("x")")},
        {503, "{}", failed("HTTP 503 Service Unavailable")},
        {404, "{}", failed("HTTP 404 Not Found")},
        {520, "{}", failed("HTTP 520 <unknown status code>")},
        {200, "not json", failed("console JSON: error decoding response body")},
        {0, "", failed("error sending request for url (" + source + ")")},
    };
    for (const auto& c : cases) {
        if (c.status) console.answer(c.status, c.body);
        else console.stay_silent();
        EXPECT_EQ(member(host.overview(), "lwApps"), c.section) << c.body;
    }
    const auto lines = console.request_lines();
    // all_of is true for an empty list, so without this check the next line would pass even if the
    // console had not been asked at all.
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::all_of(lines.begin(), lines.end(), [](const auto& l) { return l == "GET /api/console HTTP/1.1"; }));
}

// Each app's state, armed instance and unrecognised statuses, by the statuses of its instances.
TEST(AppsOverview, InstanceStatesFollowTheProjection) {
    // The console is a closed origin here, so whatever the apps' states show comes from the
    // catalog and the projection alone.
    ScriptedPeer projection;
    Host host(closed_origin(), projection.origin());
    ASSERT_TRUE(host.svc->wait_for_banner()) << host.svc->stderr_text();
    // The four apps are an ordinary one, one whose catalog entry brings its own state, another
    // ordinary one, and one without an appId. The columns a, b, c and nameless below stand for
    // them in this order.
    host.write("apps/catalog-by-category.json",
               R"({"categories":[{"id":"3-general","apps":[{"appId":"a"},{"appId":"b","state":"legacy"},{"appId":"c"},)"
               R"({"title":"nameless"}]}]})");
    const std::string source = projection.origin() + "/api/app-instances/projection";
    const std::string ok = R"({"available":true,"schema":"app-instance-projection.v1","source":")" + source + "\"}";
    auto failed = [&](const std::string& error) {
        return R"({"available":false,"error":")" + error + R"(","source":")" + source + "\"}";
    };
    // Wraps a comma-separated list in a document with the accepted schema, so that a case built
    // with it can fail only on its items. An empty argument gives a valid projection without
    // instances.
    auto items = [](const std::string& list) { return R"({"schema":"app-instance-projection.v1","items":[)" + list + "]}"; };
    auto item = [](const std::string& app, const std::string& instance, const std::string& status) {
        return R"({"appId":")" + app + R"(","instanceId":")" + instance + R"(","status":")" + status + "\"}";
    };
    // The expected state of an app with no active instance. It also replaces app b's own "legacy"
    // when b has no instance; "legacy" survives only when b's instances all have unknown statuses.
    const std::string deployed = R"({"state":"deployed"})";
    const std::string decode = failed("projection JSON: error decoding response body");
    // An active instance outranks an armed one: armed plus running gives "running" and no
    // armedInstanceId, while two armed ones give "armed" with the id of the first, i1. Idle,
    // stopped and error instances leave an app at "deployed"; starting, paused and waiting_human
    // count as running.
    struct Case {
        int status;
        // Objects may also come as arrays in field order: ["c","i1","paused"] is read as appId,
        // instanceId, status, and the document as schema, then items. Extra members are ignored. A
        // missing status, a repeated appId, items that are no array, or a missing schema makes the
        // whole projection undecodable.
        std::string body;
        // A wrong schema name has its own message, since the document itself decodes. An HTTP
        // error status wins over the body: the 500 case carries valid items, and they are not
        // used.
        std::string projection;
        // Statuses are case-sensitive, so "Running" is unknown. If an app has only unknown
        // statuses, no state is derived and stateError stands alone or beside the catalog's state.
        // One known status is enough for a state again: crashed, idle and lost give "deployed"
        // with both unknown ones joined by "; ". An instance with an empty appId belongs to the
        // app that has none.
        std::string a, b, c, nameless;  // each app's state members
    } cases[] = {
        {200, items(item("a", "i1", "idle") + "," + item("a", "i2", "starting")), ok, R"({"state":"running"})", deployed,
         deployed, deployed},
        {200, items(item("a", "i1", "armed") + "," + item("a", "i2", "armed") + "," + item("c", "i3", "stopped")), ok,
         R"({"armedInstanceId":"i1","state":"armed"})", deployed, deployed, deployed},
        {200, items(item("a", "i1", "armed") + "," + item("a", "i2", "running")), ok, R"({"state":"running"})", deployed,
         deployed, deployed},
        {200, items(item("a", "i1", "Running") + "," + item("b", "i9", "Running")), ok,
         R"x({"stateError":"unknown instance status 'Running' (instance i1)"})x",
         R"x({"state":"legacy","stateError":"unknown instance status 'Running' (instance i9)"})x", deployed, deployed},
        {200, items(item("a", "i1", "crashed") + "," + item("a", "i2", "idle") + "," + item("a", "i3", "lost")), ok,
         R"x({"state":"deployed","stateError":"unknown instance status 'crashed' (instance i1); unknown instance status 'lost' (instance i3)"})x",
         deployed, deployed, deployed},
        {200, items(item("", "i1", "waiting_human") + "," + item("c", "i2", "error")), ok, deployed, deployed, deployed,
         R"({"state":"running"})"},
        {200, items(""), ok, deployed, deployed, deployed, deployed},
        {200, R"(["app-instance-projection.v1",[["c","i1","paused"],{"status":"armed","extra":1,"appId":"a","instanceId":"i2"}]])",
         ok, R"({"armedInstanceId":"i2","state":"armed"})", deployed, R"({"state":"running"})", deployed},
        {200, R"({"schema":"app-instance-projection.v2","items":[]})",
         failed("unexpected projection schema 'app-instance-projection.v2' (want 'app-instance-projection.v1')"),
         deployed, deployed, deployed, deployed},
        {200, items(R"({"appId":"a","instanceId":"i1"})"), decode, deployed, deployed, deployed, deployed},
        {200, items(R"({"appId":"a","appId":"b","instanceId":"i1","status":"running"})"), decode, deployed, deployed,
         deployed, deployed},
        {200, R"({"schema":"app-instance-projection.v1","items":{}})", decode, deployed, deployed, deployed, deployed},
        {200, R"({"items":[]})", decode, deployed, deployed, deployed, deployed},
        {500, items(item("a", "i1", "running")), failed("HTTP 500 Internal Server Error"), deployed, deployed, deployed,
         deployed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        projection.answer(c.status, c.body);
        const Value overview = host.overview();
        const Value& scan = *overview.find("zuzodApps");
        EXPECT_EQ(member(scan, "projection"), c.projection);
        const auto& apps = scan.find("apps")->as_array();
        // The states are compared by position below, so the number of apps is settled first; the
        // nameless entry counts as an app too.
        ASSERT_EQ(apps.size(), 4u);
        std::vector<std::string> states;
        for (const Value& app : apps) {
            // Only the three members under test are copied, so a change in an app's other members
            // does not break this table. A member the app lacks stays out of the copy, which lets
            // the expected text show its absence.
            Value picked = Value::object();
            for (const char* name : {"armedInstanceId", "state", "stateError"})
                if (const Value* m = app.find(name)) picked.set(name, *m);
            states.push_back(json::to_compact(picked));
        }
        EXPECT_EQ(states, (std::vector<std::string>{c.a, c.b, c.c, c.nameless}));
    }
}

TEST(AppsOverview, ProjectsAndDistributionsWithTheirMembersStates) {
    ScriptedPeer console;
    // The first project has no status and is expected as "serving"; the second one's " up " is
    // trimmed to "up". The second has no id, so a member that refers to "served" can match only
    // its name, regardless of case.
    console.answer(200, R"({"projects":[{"id":"batch_20260115","url":"http://127.0.0.1:1/x"},{"name":"Served","status":" up ","port":5}]})");
    const std::string tessery = closed_origin();
    Host host(console.origin(), tessery);
    ASSERT_TRUE(host.svc->wait_for_banner()) << host.svc->stderr_text();
    host.write("apps/catalog-by-category.json", kOneApp);
    // All five folders hold the same source file, so only the name tells them apart. The ones
    // beginning with a dot or an underscore are skipped, which leaves the count of 3 expected
    // below.
    for (const char* name : {"My Project!", "batch_20260115", "Test项目", ".git", "_drafts"})
        host.write(std::string("projects/") + name + "/Apps/a.vx", "");
    // A manifest at this place is what makes hasForgebaseArtifacts true, and it turns the matching
    // member's state from "source" into "compiled".
    host.write("projects/My Project!/artifacts/forgebase/manifest.json", "{}");

    // The lw members name their project in different ways: by id in another case, by a URN whose
    // "@2" suffix is dropped, by a Windows path whose last part counts despite the trailing
    // backslash, and by projectId. In the reply only id fills the member's id; the others show
    // "<missing-id>" or, for projectId, its value.
    const std::string members = R"([
        {"kind":"zuzod","id":"ghost"},
        {"kind":"zuzod","id":"Tools","state":"failed","version":" 1.0 "},
        {"kind":"lw","id":"my project!"},
        {"kind":"lw","resolvedSource":"urn:lw:project:batch_20260115@2"},
        {"kind":"lw","dir":"C:\\projects\\Test项目\\"},
        {"kind":"lw","projectId":"served"},
        {"kind":"Zuzod","id":"x"},
        "just a string",
        {"kind":"zuzod","id":"gone","state":"installed"},
        {"kind":"zuzod","id":"broke","state":"failed","error":" disk full "},
        {"kind":"lw","id":"later","installerState":"installed","category":"x"},
        {"kind":"lw","id":"nothing"}])";
    // No title is given, so the record's title falls back to the distribution's id, "app".
    host.write("apps/.distributions/dist-a.json",
               R"({"schemaVersion":"lw-distribution-registration-v1","distId":"app","version":"9","installedAt":null,"members":)" +
                   members + "}");
    // The schema name is accepted with spaces around it, and a distId of spaces counts as absent,
    // so id takes its place. Both registrations thus share the id "app" and differ in version.
    host.write("apps/.distributions/dist-b.json",
               R"({"schemaVersion":" lw-distribution-registration-v1 ","distId":"  ","id":"app","version":"10","members":[],"status":"ok","title":"B"})");
    // Each file breaks one check or more, and the first failing check names the error. e3 lacks
    // both id and version yet reports only the id, so the id is checked first. e1 is valid JSON
    // but has no members, so it is reported as lacking schemaVersion. The byte 0xff cannot occur
    // in UTF-8, which stops e7 before any parsing.
    const std::map<std::string, std::string> broken = {
        {"e1.json", "[1]"},
        {"e2.json", R"({"schemaVersion":"version-two","distId":"d","version":"1","members":[]})"},
        {"e3.json", R"({"schemaVersion":"lw-distribution-registration-v1","members":[]})"},
        {"e4.json", R"({"schemaVersion":"lw-distribution-registration-v1","id":"d","members":[]})"},
        {"e5.json", R"({"schemaVersion":"lw-distribution-registration-v1","id":"d","version":"1","members":{}})"},
        {"e6.json", "{"},
        {"e7.json", "\xff\xfe"},
    };
    for (const auto& [name, text] : broken) host.write("apps/.distributions/" + name, text);
    // A directory with a matching name is not passed over: it counts as a file and is reported
    // with the system's error for reading it.
    fs::create_directories(host.apps + "/.distributions/x.json");
    // The extension is matched by case, and ".json" alone is a name without an extension. The
    // content "[" is broken JSON, so if one of these were read after all, it would turn up among
    // the errors.
    for (const char* ignored : {"a.JSON", "notes.txt", ".json"}) host.write(std::string("apps/.distributions/") + ignored, "[");

    const Value overview = host.overview();
    const Value& projects = *overview.find("lwProjects");
    EXPECT_EQ(member(projects, "count"), "3");
    EXPECT_EQ(member(projects, "buckets"), R"({"clone":0,"generated-batch":1,"noncompliant":1,"real":1,"test":0})");
    std::vector<std::string> ids;
    for (const Value& p : projects.find("projects")->as_array()) ids.push_back(p.find("id")->as_string());
    // The order is by bytes, not by alphabet: "M" and "T" come before the lower-case "b".
    EXPECT_EQ(ids, (std::vector<std::string>{"My Project!", "Test项目", "batch_20260115"}));
    // The URN is built from a simplified name: lower case, the space turned into a hyphen and the
    // exclamation mark dropped, so "My Project!" becomes "my-project".
    EXPECT_EQ(member(projects.find("projects")->as_array()[0], "urn"), R"("lw:lw-app:my-project")");

    const std::string dist = host.apps + "/.distributions";
    const Value& registry = *overview.find("distributionRegistry");
    EXPECT_EQ(member(registry, "count"), "2");
    // The two good registrations, the seven broken files and the directory x.json make 10; the
    // three ignored names are not counted.
    EXPECT_EQ(member(registry, "files"), "10");
    EXPECT_EQ(member(registry, "missing"), "false");
    std::map<std::string, std::string> errors;
    for (const Value& e : registry.find("errors")->as_array())
        errors[e.find("file")->as_string()] = e.find("error")->as_string();
    EXPECT_EQ(errors, (std::map<std::string, std::string>{
                          {dist + "/e1.json", "schemaVersion is required"},
                          {dist + "/e2.json", "unexpected schemaVersion 'version-two' (want 'lw-distribution-registration-v1')"},
                          {dist + "/e3.json", "distId is required"},
                          {dist + "/e4.json", "version is required"},
                          {dist + "/e5.json", "members must be an array"},
                          {dist + "/e6.json", "registration JSON: EOF while parsing an object at line 1 column 1"},
                          {dist + "/e7.json", "stream did not contain valid UTF-8"},
                          {dist + "/x.json", "Is a directory (os error 21)"},
                      }));

    const auto& records = overview.find("distributions")->as_array();
    ASSERT_EQ(records.size(), 2u);
    // "app@10" sorts before "app@9".
    EXPECT_EQ(json::to_compact(records[0]),
              R"({"id":"app","memberSummary":{"count":0,"failed":0},"members":[],"source":")" + dist +
                  R"(/dist-b.json","status":"ok","title":"B","version":"10"})");
    const Value& a = records[1];
    EXPECT_EQ(member(a, "title"), R"("app")");
    EXPECT_EQ(member(a, "installedAt"), "null");
    // Only members whose own state is "failed" are counted. "broke" is one; "Tools" is not,
    // because its failed installation shows in installerState while its state remains "deployed".
    EXPECT_EQ(member(a, "memberSummary"), R"({"count":12,"failed":1})");
    // The projection is refused in this test, so the catalog app falls back to its floor state and
    // carries the reason as projectionError.
    const std::string floor_error = "error sending request for url (" + tessery + "/api/app-instances/projection)";
    const std::string projects_root = host.projects;
    // For lw members the runtime manager comes first, then the project folders, then the
    // registration itself: batch_20260115 exists in the first two and is reported from the runtime
    // manager. A zuzod member absent from the catalog is "missing", even if registered as
    // installed, unless its registration says it failed with an error. Kinds are case-sensitive,
    // and a member that is a bare string still gets a record.
    const std::vector<std::string> expected = {
        R"({"id":"ghost","kind":"zuzod","state":"missing","stateError":"zuzod member is registered in the Distribution but absent from LWAgentApps catalog","stateSource":"zuzod-catalog-missing"})",
        R"({"category":"3-general","categoryTitle":"General","deployment":"internal","id":"Tools","installerState":"failed","kind":"zuzod","projectionError":")" +
            floor_error + R"(","runCount":0,"state":"deployed","stateSource":"zuzod-catalog-floor","tier":"broken","version":"1.0"})",
        R"({"bucket":"real","dir":")" + projects_root + R"(/My Project!","gid":"","hasForgebaseArtifacts":true,"hasSources":true,"id":"my project!","kind":"lw","state":"compiled","stateSource":"lw-projects"})",
        R"({"id":"<missing-id>","kind":"lw","source":"urn:lw:project:batch_20260115@2","state":"serving","stateSource":"runtime-manager","url":"http://127.0.0.1:1/x"})",
        R"({"bucket":"noncompliant","dir":")" + projects_root + R"(/Test项目","gid":"","hasForgebaseArtifacts":false,"hasSources":true,"id":"<missing-id>","kind":"lw","state":"source","stateSource":"lw-projects"})",
        R"({"id":"served","kind":"lw","port":5,"state":"up","stateSource":"runtime-manager"})",
        R"({"id":"x","kind":"Zuzod","state":"unknown-kind","stateError":"unknown distribution member kind 'Zuzod'","stateSource":"distribution-registration"})",
        R"({"id":"<missing-id>","kind":"unknown","state":"unknown-kind","stateError":"unknown distribution member kind 'unknown'","stateSource":"distribution-registration"})",
        R"({"id":"gone","installerState":"installed","kind":"zuzod","state":"missing","stateError":"zuzod member is registered in the Distribution but absent from LWAgentApps catalog","stateSource":"zuzod-catalog-missing"})",
        R"({"id":"broke","installerState":"failed","kind":"zuzod","state":"failed","stateError":"disk full","stateSource":"distribution-registration"})",
        R"({"declaredCategory":"x","id":"later","installerState":"installed","kind":"lw","note":"lwApps v1 records source references until runtime-manager registration API is specified","state":"installed","stateSource":"distribution-registration"})",
        R"({"id":"nothing","kind":"lw","note":"lwApps v1 records source references until runtime-manager registration API is specified","state":"reference-registered","stateSource":"distribution-registration"})",
    };
    const auto& got = a.find("members")->as_array();
    // Stops the test on a different length, since the loop below indexes got by the expected list.
    // The members must come back in the order of the registration.
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(json::to_compact(got[i]), expected[i]) << "member " << i;
}

// Files of other programs that are no plain files of a sane size (a FIFO without a writer, a link to
// the zero device, a file of 1 GiB) as project configs, registrations and an app's bundle: the
// overview answers at once and reports each as unreadable in its section.
TEST(AppsOverview, SpecialFilesAreUnreadableWithoutAWait) {
    Host host(closed_origin(), closed_origin());
    ASSERT_TRUE(host.svc->wait_for_banner()) << host.svc->stderr_text();
    host.write("apps/catalog-by-category.json", kOneApp);
    fs::create_directories(host.apps + "/3-general/tools");
    // An ordinary blocking open of a FIFO for reading waits until someone opens it for writing. No
    // one does here, so a plain open in the service would hang the overview.
    ASSERT_EQ(::mkfifo((host.apps + "/3-general/tools/app.zuzod").c_str(), 0600), 0);
    // Runs is normally something to look into for a run count; as a FIFO it must give a runCount
    // of 0 without being waited on.
    ASSERT_EQ(::mkfifo((host.apps + "/3-general/tools/Runs").c_str(), 0600), 0);
    const std::string dist = host.apps + "/.distributions/";
    fs::create_directories(dist);
    for (const std::string kind : {"fifo", "huge", "zero"}) {
        const std::string project = host.projects + "/p-" + kind;
        host.write("projects/p-" + kind + "/Apps/a.vx", "");
        fs::create_directories(project + "/Config");
        if (kind == "fifo") {
            ASSERT_EQ(::mkfifo((project + "/Theme").c_str(), 0600), 0);
        }
        // The same kind of file is planted in two places, as the project's config and as a
        // registration, because the two report it differently: an empty gid for the project, an
        // entry in errors for the registration.
        for (const std::string& file : {project + "/Config/ProjectConfig", dist + kind + ".json"}) {
            if (kind == "fifo") {
                ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
            } else if (kind == "zero") {
                // Reading the zero device never reaches an end, so a reader that trusted the link
                // would go on without limit. The check has to apply to what the link leads to, not
                // to the link's name.
                fs::create_symlink("/dev/zero", file);
            } else {
                (void)fdn::replace_file(file, "gid-of-a-huge-file");
                // Growing the file this way adds zero bytes without writing them out. The text at
                // its start is there to betray a reader that takes only the first part of an
                // oversized file: it would then show up as the gid, which must be empty.
                fs::resize_file(file, std::uintmax_t{1} << 30);
            }
        }
    }

    const Value overview = host.overview();
    const Value& projects = *overview.find("lwProjects");
    EXPECT_EQ(member(projects, "count"), "3");
    // An unreadable config does not remove the project from the list; it only leaves the gid
    // empty. The project's id labels a failure.
    for (const Value& p : projects.find("projects")->as_array()) EXPECT_EQ(member(p, "gid"), "\"\"") << member(p, "id");
    std::map<std::string, std::string> errors;
    for (const Value& e : overview.find("distributionRegistry")->find("errors")->as_array())
        errors[e.find("file")->as_string()] = e.find("error")->as_string();
    // 22 is the system's number for an invalid argument and 27 the one for a file that is too
    // large: the FIFO and the device are turned down for their type, the plain file for its size.
    EXPECT_EQ(errors, (std::map<std::string, std::string>{
                          {dist + "fifo.json", "not a regular file (os error 22)"},
                          {dist + "huge.json", "File too large (os error 27)"},
                          {dist + "zero.json", "not a regular file (os error 22)"},
                      }));
    const Value& app = overview.find("zuzodApps")->find("apps")->as_array().at(0);
    EXPECT_EQ(member(app, "runCount"), "0");
    EXPECT_EQ(member(app, "compliance.problems"), R"(["app.zuzod 不是有效 zip bundle（缺 PK 头 / 空文件）"])");
}

// Text that the reply must escape, six bytes for one: the reply is whole however far it outgrows
// the length of its plain text.
TEST(AppsOverview, EscapedTextOutgrowingThePlainLength) {
    Host host(closed_origin(), closed_origin());
    ASSERT_TRUE(host.svc->wait_for_banner()) << host.svc->stderr_text();
    std::string title(20000, '\x01');
    for (std::size_t i = 0; i < title.size(); i += 3) title[i] = '"';
    host.write("apps/catalog-by-category.json",
               json::to_compact(Value::object().set(
                   "categories", Value::array().push(Value::object().set("id", "3-general").set(
                                     "apps", Value::array().push(Value::object().set("appId", "t").set("title", title)))))));
    const Value overview = host.overview();
    const Value* got = overview.find("zuzodApps")->find("apps")->as_array().at(0).find("title");
    ASSERT_NE(got, nullptr);
    // The whole title is compared after parsing, so a reply cut short, or an escape lost or
    // doubled on the way, shows up here.
    EXPECT_TRUE(got->is_string() && got->as_string() == title);
}

// The name rules open ICU with the first name they judge, not at start. When it cannot be loaded,
// the sections that judge names report it in their failure form, every time, and the rest answers.
TEST(AppsOverview, IcuIsOpenedByTheFirstJudgedNameAndOneThatCannotLoadFailsThoseSections) {
    // The file name carries ICU's major version, taken from the headers this test is built with.
    // It has to be the same version the service loads, otherwise the planted file is not picked up
    // and the check for the mapped library looks for the wrong name.
    const std::string icu = "libicuuc.so." + std::to_string(U_ICU_VERSION_MAJOR_NUM);
    struct Case {
        std::string planted_icu;  // what a library folder searched first holds under ICU's name; empty: none
        std::string projects;     // the lwProjects section, "<root>" and "<lib>" filled in; "…": the rest varies
    } cases[] = {
        {"", R"({"available":true,"buckets":{"clone":0,"generated-batch":0,"noncompliant":0,"real":0,"test":1},)"
             R"("count":1,"projects":[{"bucket":"test","compliance":{"ok":true,"problems":[]},"dir":"<root>/SmokeTest",)"
             R"("gid":"","hasForgebaseArtifacts":false,"hasSources":true,"id":"SmokeTest","urn":"lw:lw-app:smoketest"}],)"
             R"("source":"<root>"})"},
        {"not a shared object", R"({"available":false,"error":"cannot load ICU: <lib>: …)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.planted_icu);
        // Declared before the Host so that the folder still exists for as long as the service may
        // look into it.
        fdn::test::TempDir lib;
        EnvChanges env;
        if (!c.planted_icu.empty()) {
            lib.write(icu, c.planted_icu);
            // The loader searches these folders before the system's own, so it meets the planted
            // text file first and fails on it although a working ICU may be installed.
            env["LD_LIBRARY_PATH"] = lib.path();
        }
        Host host(closed_origin(), closed_origin(), env);
        ASSERT_TRUE(host.svc->wait_for_banner()) << host.svc->stderr_text();
        host.write("apps/catalog-by-category.json", kOneApp);
        host.write("projects/SmokeTest/Apps/a.vx", "");
        // This check and the next must come before the first overview. They show that the service
        // starts and answers without ICU; after an overview the library may be mapped, and its
        // absence at the start could no longer be seen.
        EXPECT_EQ(host.svc->get("/api/health").status, 200);
        EXPECT_FALSE(host.svc->maps_library(icu));

        std::string want = std::regex_replace(c.projects, std::regex("<root>"), host.projects);
        want = std::regex_replace(want, std::regex("<lib>"), lib.path().string() + "/" + icu);
        // The second round shows that the outcome of the first is not lost or changed: a failed
        // load is reported again in the same form, and a successful one gives the same section.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const Value overview = host.overview();
            const std::string projects = member(overview, "lwProjects");
            // After the library's path comes the system loader's own wording, so only the part
            // before the ellipsis is compared.
            if (auto cut = want.find("…"); cut != std::string::npos)
                EXPECT_TRUE(projects.starts_with(want.substr(0, cut))) << projects;
            else
                EXPECT_EQ(projects, want);
            // The one app's missing bundle makes it broken before its name would be judged.
            EXPECT_EQ(member(overview, "zuzodApps.available"), "true");
            EXPECT_EQ(member(overview.find("zuzodApps")->find("apps")->as_array().at(0), "tier"), R"("broken")");
        }
        // The library is expected in the process exactly when nothing was planted. In the other
        // case the failed load must leave nothing mapped, and the service must still answer.
        EXPECT_EQ(host.svc->maps_library(icu), c.planted_icu.empty());
        EXPECT_EQ(host.svc->get("/api/health").status, 200);
    }
}

// The second argument is pasted directly behind the "kind" member, so it must be empty or begin
// with a comma. The fixed N, L and K are what the record lambda in the test below expects.
std::string service(const std::string& id, const std::string& more) {
    return R"({"id":")" + id + R"(","name":"N","layer":"L","kind":"K")" + more + "}";
}

// The port board: every registered port probed at once, each answer by what listens there.
TEST(AppsOverview, RegisteredPortsAreProbedAtOnce) {
    // The service is started first because its own port is needed as one of the registered ones.
    Host host(closed_origin(), closed_origin());
    ASSERT_TRUE(host.svc->wait_for_banner()) << host.svc->stderr_text();
    // Four kinds of listener: one that answers with an error status, one that answers normally,
    // one that accepts and says nothing, and one that speaks something other than HTTP.
    ScriptedPeer unavailable, plain, silent, talker;
    unavailable.answer(503, "{}");
    plain.answer(200, "{}");
    silent.stay_silent();
    talker.talk("SSH-2.0-not-http\r\n");
    StalledListener stalled;
    // The five peers share one gauge, which keeps the highest number of connections open at the
    // same moment. Probing one after another would not bring it to 5.
    auto quiet_gauge = std::make_shared<ConnectionGauge>();
    // Held by pointer so that the peers stay in place while the vector grows.
    std::vector<std::unique_ptr<ScriptedPeer>> quiet;
    for (int i = 0; i < 5; ++i) {
        quiet.push_back(std::make_unique<ScriptedPeer>(quiet_gauge));
        quiet.back()->stay_silent();
    }
    // Kept reserved to the end of the test, so that no other program can start listening there and
    // turn the expected "down" into something else.
    const fdn::test::ReservedPort closed_port;
    const std::string closed = std::to_string(closed_port.port());
    const std::string own = std::to_string(host.svc->port());
    auto port = [](const ScriptedPeer& p) { return std::to_string(p.port()); };
    // A realPort with a probe address gets an HTTP request, a devPort only a connection. The ports
    // inside the probe addresses are decoys: the one of "up" says port 1, but the request must go
    // to realPort. "none" has a probe address but no port, and "badprobe" an address that cannot
    // be parsed.
    std::string services = service("up", R"(,"realPort":)" + port(unavailable) + R"(,"devPort":)" + closed +
                                              R"(,"probe":"http://127.0.0.1:1/health?x=1","url":"http://u","notes":["n1"],"dependsOn":["d"])") +
                           "," + service("bare", R"(,"devPort":)" + port(plain) + R"(,"managed":true,"launch":{"cwd":"","cmd":["x"]})") +
                           "," + service("silent", R"(,"realPort":)" + port(silent) + R"(,"probe":"http://127.0.0.1/")") +
                           "," + service("talker", R"(,"realPort":)" + port(talker) + R"(,"probe":"http://127.0.0.1/")") +
                           "," + service("self", R"(,"realPort":)" + own + R"(,"probe":"http://localhost:9/elsewhere")") +
                           "," + service("none", R"(,"probe":"http://127.0.0.1/")") +
                           "," + service("badprobe", R"(,"realPort":)" + port(plain) + R"(,"probe":"::not a url")") +
                           "," + service("stalled", R"(,"realPort":)" + std::to_string(stalled.port()) + R"(,"probe":"http://127.0.0.1/")");
    for (int i = 0; i < 5; ++i)
        services += "," + service("quiet-" + std::to_string(i),
                                  R"(,"realPort":)" + port(*quiet[i]) + R"(,"probe":"http://127.0.0.1/")");
    host.write("registry.json", R"({"schema":"lw-service-registry-export/v1","generatedAt":"2026-07-10","services":[)" +
                                    services + "]}");

    const auto started = std::chrono::steady_clock::now();
    const Value overview = host.overview();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(member(overview, "systemServices.registry"),
              R"({"available":true,"generatedAt":"2026-07-10","schema":"lw-service-registry-export/v1","source":")" +
                  host.registry + "\"}");
    // Keyed by id, so the checks do not depend on the order of the services. The latency differs
    // from run to run and is replaced by N before the texts are compared.
    std::map<std::string, std::string> records;
    for (const Value& s : overview.find("systemServices")->find("services")->as_array())
        records[s.find("id")->as_string()] =
            std::regex_replace(json::to_compact(s), std::regex(R"("latencyMs":[0-9]+)"), R"("latencyMs":N)");
    auto probe = [](const std::string& port, const std::string& status) {
        return R"({"port":)" + port + R"(,"status":")" + status + "\"}";
    };
    // The full record of a service that was registered with the fixed members only: lists empty,
    // managed and canStart false, url null. The services that set more than ports and a probe
    // address, "up" and "bare", are written out in full below.
    auto record = [](const std::string& id, const std::string& real, const std::string& dev, const std::string& probe_text,
                     const std::string& start) {
        return R"({"canStart":false,"dependsOn":[],"dev":)" + dev + R"(,"id":")" + id +
               R"(","kind":"K","layer":"L","managed":false,"name":"N","notes":[],"probe":)" + probe_text +
               R"(,"real":)" + real + R"(,"startPort":)" + start + R"(,"url":null})";
    };
    const std::string root_probe = R"("http://127.0.0.1/")";
    // An HTTP answer counts as "up" whatever its status, here 503, and the status is passed on.
    // startPort is the real port when there is one, otherwise the dev port, as with "bare", and
    // null when both are missing.
    EXPECT_EQ(records["up"], R"({"canStart":false,"dependsOn":["d"],"dev":)" + probe(closed, "down") +
                                 R"(,"id":"up","kind":"K","layer":"L","managed":false,"name":"N","notes":["n1"],)"
                                 R"("probe":"http://127.0.0.1:1/health?x=1","real":{"httpStatus":503,"latencyMs":N,"port":)" +
                                 port(unavailable) + R"(,"status":"up"},"startPort":)" + port(unavailable) +
                                 R"(,"url":"http://u"})");
    // This one is managed and has a command to launch, and so can be started; the empty cwd does
    // not prevent it. Its dev port accepts connections, which gives "listening" and no httpStatus,
    // since no request is sent.
    EXPECT_EQ(records["bare"], R"({"canStart":true,"dependsOn":[],"dev":)" + probe(port(plain), "listening") +
                                   R"(,"id":"bare","kind":"K","layer":"L","managed":true,"name":"N","notes":[],)"
                                   R"("probe":null,"real":null,"startPort":)" + port(plain) + R"(,"url":null})");
    // "Listening-unresponsive" covers both ways of accepting a connection without giving an HTTP
    // answer: saying nothing, and saying something that is not HTTP.
    EXPECT_EQ(records["silent"], record("silent", probe(port(silent), "listening-unresponsive"), "null", root_probe, port(silent)));
    EXPECT_EQ(records["talker"], record("talker", probe(port(talker), "listening-unresponsive"), "null", root_probe, port(talker)));
    // The service knows its own port and reports itself as up with "self":true. There is no
    // httpStatus or latency, and the different address in its probe text plays no part.
    EXPECT_EQ(records["self"], record("self", R"({"port":)" + own + R"(,"self":true,"status":"up"})", "null",
                                      R"("http://localhost:9/elsewhere")", own));
    EXPECT_EQ(records["none"], record("none", "null", "null", root_probe, "null"));
    // A probe address that cannot be parsed is not an error of the service: the port is judged by
    // the connection alone, as if no address were given, and the text is passed on unchanged.
    EXPECT_EQ(records["badprobe"], record("badprobe", probe(port(plain), "listening"), "null", R"("::not a url")", port(plain)));
    // No connection comes about, so this is "down" like a closed port, and not
    // "listening-unresponsive", which needs an accepted connection.
    EXPECT_EQ(records["stalled"], record("stalled", probe(std::to_string(stalled.port()), "down"), "null", root_probe,
                                         std::to_string(stalled.port())));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(records["quiet-" + std::to_string(i)],
                  record("quiet-" + std::to_string(i), probe(port(*quiet[i]), "listening-unresponsive"), "null", root_probe,
                         port(*quiet[i])));

    // The probe GET goes to the probe address with the probed port, and reads nothing past the head.
    EXPECT_EQ(unavailable.request_lines(), (std::vector<std::string>{"GET /health?x=1 HTTP/1.1"}));
    EXPECT_TRUE(plain.request_lines().empty());  // listening, no probe address: connected only
    // The five silent listeners each held an open probe request at the same moment.
    EXPECT_EQ(quiet_gauge->most(), 5);
    // An unanswered probe is given up only after the probe client's 1.2 s.
    EXPECT_GE(took, std::chrono::milliseconds(1150));

    // A connection attempt that gets no answer is given up at the 400 ms deadline, long before the
    // system would give up on it (minutes); the bound leaves a busy machine its time.
    host.write("registry.json", R"({"schema":"lw-service-registry-export/v1","services":[)" +
                                    service("stalled", R"(,"realPort":)" + std::to_string(stalled.port())) + "]}");
    // The clock starts anew because the first overview's time was set by the silent peers. Only
    // the stalled port is registered now, so this measures its deadline alone.
    const auto stalled_start = std::chrono::steady_clock::now();
    EXPECT_EQ(member(host.overview(), "systemServices.services"),
              "[" + record("stalled", probe(std::to_string(stalled.port()), "down"), "null", "null",
                           std::to_string(stalled.port())) + "]");
    EXPECT_LT(std::chrono::steady_clock::now() - stalled_start, std::chrono::seconds(10));

    // An empty list is a valid registry: it stays available, with no services. This text has no
    // generatedAt, which is reported as null and not left out.
    host.write("registry.json", R"({"schema":"lw-service-registry-export/v1","services":[]})");
    EXPECT_EQ(member(host.overview(), "systemServices"),
              R"({"registry":{"available":true,"generatedAt":null,"schema":"lw-service-registry-export/v1","source":")" +
                  host.registry + R"("},"services":[]})");
}

}  // namespace
