// Bundle installs through a running re-diru whose agent-apps root holds an empty "3-general"
// catalog and the three category folders, with zip bundles written here.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "foundation/fs.hpp"
#include "foundation/json.hpp"
#include "foundation/time.hpp"
#include "support/bundles.hpp"
#include "support/service_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = fdn::json;
using namespace rediru::testing;
using namespace std::chrono_literals;

const std::string kEmptyCatalog = R"({"categories":[{"id":"3-general","title":"General","apps":[]}],"count":0})";
const std::string kMain = "workflow/main.json";

std::string bundle(const std::string& manifest, std::vector<BundleMember> more = {{"workflow/main.json", "{}"}}) {
    more.insert(more.begin(), {"bundle.manifest.json", manifest});
    return zip_bundle(more);
}

// The names in `folder` but for the lock that catalog changes take.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().filename() != ".catalog.lock") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class InstallHttp : public ::testing::Test {
protected:
    void SetUp() override {
        apps_ = tmp_.path().string() + "/home/Documents/LWAgentApps";
        tmp_.write("home/Documents/LWAgentApps/catalog-by-category.json", kEmptyCatalog);
        for (const char* c : {"1-riva-zudavor", "2-lw-codegen", "3-general"}) fs::create_directories(apps_ + "/" + c);
        svc_.emplace(ServiceProcess::start(tmp_));
        ASSERT_TRUE(svc_->wait_for_banner()) << svc_->stderr_text();
    }

    HttpReply install(const std::string& query, const std::string& body) const {
        return svc_->post("/api/zuzod/install" + query, body, {{"Content-Type", "application/octet-stream"}});
    }
    std::string catalog() const { return *fdn::read_file(apps_ + "/catalog-by-category.json"); }

    fdn::test::TempDir tmp_;
    std::string apps_;
    std::optional<ServiceProcess> svc_;
};

TEST_F(InstallHttp, RefusalsLeaveNothingBehind) {
    const std::string zip = bundle(R"({"title":"x"})");
    std::string big_manifest = R"({"title":")" + std::string(1 << 20, 'a') + "\"}";
    struct Case {
        std::string query;
        std::string body;
        int status;
        std::string reply;  // the whole body, or its beginning for the 400s
    } cases[] = {
        {"?appId=Bad", zip, 422, R"({"error":"appId 'Bad' 不是 ASCII kebab-case（如 my-agent-app）","ok":false})"},
        {"", zip, 422, R"({"error":"appId '' 不是 ASCII kebab-case（如 my-agent-app）","ok":false})"},
        {"?appId=my-app&category=4-misc", zip, 422,
         R"({"error":"类目 '4-misc' 不在约定集 1-riva-zudavor / 2-lw-codegen / 3-general","ok":false})"},
        {"?appId=my-app", std::string("PK\x03", 3), 422, R"({"error":"上传内容不是有效 zip bundle（缺 PK 头 / 空文件）","ok":false})"},
        {"?appId=my-app", "", 422, R"({"error":"上传内容不是有效 zip bundle（缺 PK 头 / 空文件）","ok":false})"},
        {"?appId=my-app&overwrite=TRUE", zip, 400, "Failed to deserialize query string: "},
        {"?appId=my-app&appId=other", zip, 400, "Failed to deserialize query string: duplicate field `appId`"},
    };
    for (const auto& c : cases) {
        auto r = install(c.query, c.body);
        EXPECT_EQ(r.status, c.status) << c.query;
        EXPECT_TRUE(r.body.starts_with(c.reply)) << c.query << "\n" << r.body;
    }
    // Nothing was staged for any of these.
    EXPECT_FALSE(fs::exists(apps_ + "/_incoming"));

    struct Staged {
        std::string body;
        std::string error;
    } staged[] = {
        {bundle(R"({"title":"x"})", {}), "bundle 缺必需条目：workflow/main.json"},
        {zip_bundle({{"./bundle.manifest.json", "{}"}, {kMain, "{}"}}), "bundle 缺 bundle.manifest.json（不是合法 .zuzod）"},
        {bundle(big_manifest), "无法读出 bundle.manifest.json"},
        {bundle("{\"title\":"), "bundle.manifest.json 不是合法 JSON：EOF while parsing a value at line 1 column 9"},
        {bundle(R"({"entries":{"primary":"flows/a.json"},"entry":"flows/b.json"})", {{"flows/b.json", "{}"}}),
         "bundle 缺必需条目：flows/a.json"},
        {bundle(R"({"entries":[],"entry":"flows/b.json"})"), "bundle 缺必需条目：flows/b.json"},
        {std::string("PK\x03\x04", 4) + "not a zip at all", "archive listing failed: "},
    };
    for (const auto& s : staged) {
        auto r = install("?appId=my-app", s.body);
        EXPECT_EQ(r.status, 422) << s.error;
        auto reply = json::parse_value(r.body);
        ASSERT_TRUE(reply) << r.body;
        EXPECT_TRUE(reply->find("error")->as_string().starts_with(s.error)) << r.body;
    }
    EXPECT_EQ(names_in(apps_ + "/_incoming"), std::vector<std::string>{});
    EXPECT_EQ(catalog(), kEmptyCatalog);
    EXPECT_FALSE(fs::exists(apps_ + "/3-general/my-app"));
}

TEST_F(InstallHttp, NewAppThenOverwrite) {
    const std::string upload = bundle(R"({"title":"My App"})");
    auto r = install("?appId=my-app", upload);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body,
              R"({"appId":"my-app","category":"3-general","compliance":[],"dir":"3-general/my-app",)"
              R"("entry":"workflow/main.json","ok":true,"overwritten":false,"title":"My App"})");
    EXPECT_EQ(*fdn::read_file(apps_ + "/catalog-by-category.json.bak"), kEmptyCatalog);
    EXPECT_EQ(*fdn::read_file(apps_ + "/3-general/my-app/app.zuzod"), upload);
    const std::string written = catalog();
    ASSERT_TRUE(written.ends_with("}\n") && !written.ends_with("\n\n"));
    auto doc = json::parse_value(written);
    ASSERT_TRUE(doc);
    EXPECT_EQ(json::to_compact(*doc->find("count")), "1");
    const json::Value& entry = doc->find("categories")->as_array()[0].find("apps")->as_array()[0];
    const std::string installed_at = entry.find("installedAt")->as_string();
    auto at = fdn::parse_rfc3339(installed_at);
    ASSERT_TRUE(at) << installed_at;
    EXPECT_TRUE(installed_at.ends_with("+00:00")) << installed_at;
    EXPECT_LT(std::chrono::abs(fdn::now() - at->instant), std::chrono::minutes(1));
    json::Value expected = *json::parse_value(
        R"({"appId":"my-app","category":"3-general","dir":"3-general/my-app","entry":"workflow/main.json",)"
        R"("migrationStatus":"installed","preserved":true,"source":"re-diru-3510-install","title":"My App"})");
    expected.set("installedAt", installed_at).set("verified", "installed via RE-Diru :3510 drag-drop " + installed_at);
    EXPECT_EQ(entry, expected);
    EXPECT_EQ(names_in(apps_ + "/_incoming"), std::vector<std::string>{});

    auto again = install("?appId=my-app", upload);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, R"({"error":"appId 'my-app' 已存在于类目 '3-general'；如需覆盖请勾选覆盖（overwrite=true）","ok":false})");
    auto across = install("?appId=my-app&overwrite=true&category=2-lw-codegen", upload);
    EXPECT_EQ(across.status, 409);
    EXPECT_EQ(across.body, R"({"error":"appId 'my-app' 已存在于类目 '3-general'，不允许跨类目覆盖（请先归档旧 app）","ok":false})");
    EXPECT_EQ(names_in(apps_ + "/_incoming"), std::vector<std::string>{});

    const std::string replacement = bundle(R"({"title":"   "})", {{kMain, "{\"v\":2}"}});
    auto replaced = install("?appId=my-app&overwrite=true", replacement);
    ASSERT_EQ(replaced.status, 200) << replaced.body;
    // The title of a blank manifest title is the app id; the catalog keeps the first install's entry.
    EXPECT_EQ(replaced.body,
              R"({"appId":"my-app","category":"3-general","compliance":[],"dir":"3-general/my-app",)"
              R"("entry":"workflow/main.json","ok":true,"overwritten":true,"title":"my-app"})");
    EXPECT_EQ(catalog(), written);
    EXPECT_EQ(*fdn::read_file(apps_ + "/3-general/my-app/app.zuzod"), replacement);
    auto kept = names_in(apps_ + "/_incoming");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].starts_with("my-app-replaced-") && kept[0].ends_with("Z.zuzod")) << kept[0];
    EXPECT_EQ(kept[0].size(), std::string("my-app-replaced-20260710T081530123Z.zuzod").size()) << kept[0];
    EXPECT_EQ(*fdn::read_file(apps_ + "/_incoming/" + kept[0]), upload);
}

TEST_F(InstallHttp, BundlesOnDiskAndCatalogsThatCannotTakeTheApp) {
    tmp_.write("home/Documents/LWAgentApps/3-general/stray/app.zuzod", "old");
    auto stray = install("?appId=stray", bundle("{}"));
    EXPECT_EQ(stray.status, 409);
    EXPECT_EQ(stray.body,
              R"({"error":"磁盘已有 3-general/stray/app.zuzod 但不在 catalog——先在 Agent App 面板归档/恢复处理该目录","ok":false})");
    EXPECT_EQ(*fdn::read_file(apps_ + "/3-general/stray/app.zuzod"), "old");

    // A folder without a bundle is reused; a category the catalog lacks fails the upsert and the
    // placed bundle goes again, with its folder.
    fs::create_directories(apps_ + "/3-general/reuse");
    EXPECT_EQ(install("?appId=reuse", bundle("{}")).status, 200);
    auto upsert = install("?appId=elsewhere&category=1-riva-zudavor", bundle("{}"));
    EXPECT_EQ(upsert.status, 500);
    EXPECT_EQ(upsert.body, R"({"error":"catalog upsert: category '1-riva-zudavor' not in catalog","ok":false})");
    EXPECT_FALSE(fs::exists(apps_ + "/1-riva-zudavor/elsewhere"));

    fs::remove(apps_ + "/catalog-by-category.json");
    auto unreadable = install("?appId=later", bundle("{}"));
    EXPECT_EQ(unreadable.status, 500);
    EXPECT_EQ(unreadable.body, R"x({"error":"read catalog: No such file or directory (os error 2)","ok":false})x");
    EXPECT_EQ(names_in(apps_ + "/_incoming"), std::vector<std::string>{});
}

TEST_F(InstallHttp, TwentyInstallsAtOnceAllReachTheCatalog) {
    std::vector<std::future<HttpReply>> replies;
    for (int i = 0; i < 20; ++i) {
        const std::string id = "app-" + std::to_string(100 + i);
        replies.push_back(std::async(std::launch::async, [this, id] { return install("?appId=" + id, bundle("{}")); }));
    }
    for (auto& r : replies) {
        auto reply = r.get();
        EXPECT_EQ(reply.status, 200) << reply.body;
    }
    auto doc = json::parse_value(catalog());
    ASSERT_TRUE(doc);
    EXPECT_EQ(json::to_compact(*doc->find("count")), "20");
    const auto& apps = doc->find("categories")->as_array()[0].find("apps")->as_array();
    ASSERT_EQ(apps.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(apps[i].find("appId")->as_string(), "app-" + std::to_string(100 + i));
}

// The name a copy of a replaced bundle would take from its stamp may be taken already (two overwrites
// in one millisecond share a stamp): the copy is then kept under another name, never lost and never
// written over the other. Here every name of the next 30 s of stamps is taken before the overwrite.
TEST_F(InstallHttp, ReplacedBundleIsKeptWhenItsCopysNameIsTaken) {
    const std::string old_bundle = bundle(R"({"title":"one"})");
    ASSERT_EQ(install("?appId=my-app", old_bundle).status, 200);
    // The overwrite's upload is staged under its stamp as its first bytes come: the copy of the bundle
    // it replaces is named after that stamp, and that name and the next two are taken while the rest
    // of the upload is on its way. Its first half is more than the piece a waiting body keeps in memory,
    // so it goes to the staged file (the noise does not compress).
    std::string noise(16 * 1024, '\0');
    std::uint32_t x = 1;
    for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    const std::string upload = bundle(R"({"title":"two"})", {{kMain, "{}"}, {"workflow/noise.bin", noise}});
    const std::size_t half = upload.size() / 2;
    const int fd = connect_loopback(svc_->port(), 60s);
    ASSERT_GE(fd, 0);
    const std::string head = "POST /api/zuzod/install?appId=my-app&overwrite=true HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Type: application/octet-stream\r\nContent-Length: " +
                             std::to_string(upload.size()) + "\r\nConnection: close\r\n\r\n" + upload.substr(0, half);
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    std::string stamp;
    ASSERT_TRUE(fdn::test::eventually([&] {
        for (const auto& name : names_in(apps_ + "/_incoming"))
            if (name.starts_with("my-app-") && !name.starts_with("my-app-replaced-")) stamp = name.substr(7, name.size() - 7 - 6);
        return !stamp.empty();
    })) << "the upload was not staged";
    const std::vector<std::string> taken = {"my-app-replaced-" + stamp + ".zuzod", "my-app-replaced-" + stamp + "-2.zuzod",
                                            "my-app-replaced-" + stamp + "-3.zuzod"};
    for (const auto& name : taken) tmp_.write("home/Documents/LWAgentApps/_incoming/" + name, "another copy");
    const std::string rest = upload.substr(half);
    ASSERT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
    const std::string reply = read_until_closed(fd);
    ::close(fd);
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;

    const std::string kept = "my-app-replaced-" + stamp + "-4.zuzod";
    std::vector<std::string> expected = taken;
    expected.push_back(kept);
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(names_in(apps_ + "/_incoming"), expected);
    EXPECT_EQ(*fdn::read_file(apps_ + "/_incoming/" + kept), old_bundle);
    for (const auto& name : taken) EXPECT_EQ(*fdn::read_file(apps_ + "/_incoming/" + name), "another copy");
}

// The archive library is loaded by the first archive read, not at start.
TEST_F(InstallHttp, ArchiveLibraryLoadsWithTheFirstInstall) {
    EXPECT_EQ(svc_->get("/api/health").status, 200);
    EXPECT_FALSE(svc_->maps_library("libarchive.so"));
    auto r = install("?appId=my-app", bundle(R"({"title":"My App"})"));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(svc_->maps_library("libarchive.so"));
}

TEST_F(InstallHttp, ArchiveLibraryThatCannotLoadRefusesTheInstallAndServiceStays) {
    tmp_.write("lib/libarchive.so.13", "not a shared object");
    svc_.reset();
    svc_.emplace(ServiceProcess::start(tmp_, {{"LD_LIBRARY_PATH", tmp_.path().string() + "/lib"}}));
    ASSERT_TRUE(svc_->wait_for_banner()) << svc_->stderr_text();
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto r = install("?appId=my-app", bundle(R"({"title":"My App"})"));
        EXPECT_EQ(r.status, 422);
        EXPECT_TRUE(r.body.starts_with(R"({"error":"archive listing failed: cannot load libarchive: )")) << r.body;
    }
    EXPECT_EQ(svc_->get("/api/health").status, 200);
    EXPECT_EQ(catalog(), kEmptyCatalog);
    EXPECT_FALSE(fs::exists(apps_ + "/3-general/my-app"));
    EXPECT_EQ(names_in(apps_ + "/_incoming"), std::vector<std::string>{});
}

// What installs of a killed service left in "_incoming" goes at the next start: staged uploads and
// copies of replaced bundles still being written. Copies of replaced bundles stay, and so does a
// name that may be one (the staged upload of app "my-app-replaced" has the name of a copy of
// "my-app"), anything else of the user's, and all of a "_incoming" that is a link.
TEST_F(InstallHttp, StartClearsWhatKilledInstallsLeft) {
    struct Case {
        std::string name;  // in "_incoming"
        enum Kind { file, link_to_users_file, folder } kind;
        bool stays;
    } cases[] = {
        {"my-app-20260710T081530123Z.zuzod", Case::file, false},
        {"a-1-20260710T081530123Z.zuzod", Case::file, false},
        {".my-app-replaced-20260710T081530123Z.zuzod.part", Case::file, false},
        {"my-app-replaced-20260710T081530123Z.zuzod", Case::file, true},
        {"my-app-replaced-20260710T081530123Z-2.zuzod", Case::file, true},
        {"my-app-20260710T081530123.zuzod", Case::file, true},
        {"My-App-20260710T081530123Z.zuzod", Case::file, true},
        {"notes.txt", Case::file, true},
        {"other-20260710T081530123Z.zuzod", Case::link_to_users_file, true},
        {"held-20260710T081530123Z.zuzod", Case::folder, true},
    };
    svc_.reset();
    tmp_.write("users-file", "the user's");
    for (const auto& c : cases) {
        const fs::path at = apps_ + "/_incoming/" + c.name;
        if (c.kind == Case::file) tmp_.write(fs::relative(at, tmp_.path()), "left");
        if (c.kind == Case::link_to_users_file) fs::create_symlink(tmp_ / "users-file", at);
        if (c.kind == Case::folder) fs::create_directories(at / "inside");
    }
    // A "_incoming" of the user's, reached through a link, is not ours to clear.
    const std::string other_apps = tmp_.path().string() + "/other-apps";
    tmp_.write("other-apps/catalog-by-category.json", kEmptyCatalog);
    tmp_.write("users-folder/my-app-20260710T081530123Z.zuzod", "the user's");
    fs::create_directory_symlink(tmp_ / "users-folder", other_apps + "/_incoming");

    svc_.emplace(ServiceProcess::start(tmp_));
    ASSERT_TRUE(svc_->wait_for_banner()) << svc_->stderr_text();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs::exists(fs::symlink_status(apps_ + "/_incoming/" + c.name)), c.stays);
    }
    EXPECT_EQ(fdn::read_file(tmp_.path().string() + "/users-file").value_or(""), "the user's");
    EXPECT_TRUE(fs::exists(apps_ + "/_incoming/held-20260710T081530123Z.zuzod/inside"));
    svc_.reset();

    svc_.emplace(ServiceProcess::start(
        tmp_, {{"LW_BASE_HOST_PROFILE", tmp_.write("profile.json", R"({"tesseryRoot":"/t","lwAgentAppsRoot":")" +
                                                                       other_apps + R"("})")}}));
    ASSERT_TRUE(svc_->wait_for_banner()) << svc_->stderr_text();
    EXPECT_EQ(fdn::read_file(tmp_.path().string() + "/users-folder/my-app-20260710T081530123Z.zuzod").value_or(""),
              "the user's");
}

}  // namespace

// An upload goes to its staged file as it arrives: 300 MB of unknown length are refused with 413 once
// they pass 256 MiB, without the service ever holding them, and nothing stays staged; a declared
// length over the limit is refused before a byte of the body is read, whatever else is wrong.
TEST_F(InstallHttp, UploadsAreNeverHeldWhole) {
#if !defined(__SANITIZE_ADDRESS__)
    const std::size_t peak_before = svc_->memory_kib("VmHWM");
#endif
    const int fd = connect_loopback(svc_->port(), 60s);
    ASSERT_GE(fd, 0);
    std::thread sender([fd] {
        const std::string head =
            "POST /api/zuzod/install?appId=big-app HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
            "Connection: close\r\n\r\n";
        const std::string chunk =
            "100000\r\n" + std::string("PK\x03\x04", 4) + std::string(0x100000 - 4, 'z') + "\r\n";
        if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) return;
        for (int mib = 0; mib < 300; ++mib)
            if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(chunk.size())) return;
    });
    const std::string reply = read_until_closed(fd);
    ::shutdown(fd, SHUT_RDWR);
    sender.join();
    ::close(fd);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 ")) << reply.substr(0, 300);
    EXPECT_TRUE(reply.ends_with("\r\n\r\nFailed to buffer the request body: length limit exceeded")) << reply;
#if !defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator keeps freed pieces resident by design, so the figure means nothing there.
    EXPECT_LT(svc_->memory_kib("VmHWM"), peak_before + 64 * 1024) << peak_before << " KiB before";
#endif
    EXPECT_TRUE(fdn::test::eventually([&] { return names_in(apps_ + "/_incoming").empty(); })) << names_in(apps_ + "/_incoming").size();

    auto declared = raw_http_request(svc_->port(),
                                     "POST /api/zuzod/install?appId=Bad HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     "Content-Length: 314572800\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(declared.status, 413) << declared.error;
    EXPECT_EQ(declared.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(catalog(), kEmptyCatalog);
}
