// Fuzz target of the link plan reader and the links it makes. The plan sits in a pack tree of a data
// folder beside its store, as installs leave it; whatever the plan says, every link made lies inside
// the tree and points into the tree or the store, nothing outside the tree changes, and every refusal
// says why.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "packs/link_plan.hpp"

namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    LW_FUZZ_CHECK(out.good());
}

bool points_into(const fs::path& link, const fs::path& tree, const fs::path& store) {
    std::error_code ec;
    const fs::path target = fs::canonical(link, ec);
    if (ec) return false;
    return target == tree || target == store || lwfuzz::lies_within(target, tree) ||
           lwfuzz::lies_within(target, store);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const fs::path run = lwfuzz::Scratch::get().fresh();
    // <run>/data/{packs/app, store/node, store/shared}; a file beside data and one in packs that a
    // plan must not reach.
    const fs::path data_dir = run / "data";
    const fs::path tree = data_dir / "packs" / "app";
    const fs::path store = data_dir / "store";
    fs::create_directories(tree / "store");
    fs::create_directories(store / "node" / "bin");
    fs::create_directories(store / "shared");
    fs::create_directories(data_dir / "packs" / "other");
    write_file(run / "outside.txt", "outside");
    write_file(store / "node" / "bin" / "node", "node");
    // Either place a plan may have; the input picks by its length, so both are read.
    write_file(size % 2 ? tree / "store" / "link-plan.json" : tree / "link-plan.json", text);
    const fs::path canonical_tree = fs::canonical(tree);
    const fs::path canonical_store = fs::canonical(store);
    const auto before = lwfuzz::listing(run);

    auto plan = lwcore::read_link_plan(tree);
    if (!plan) {
        LW_FUZZ_CHECK(plan.error().text.starts_with("cannot parse link plan: ") ||
                      plan.error().text.starts_with("cannot read link plan: "));
        LW_FUZZ_CHECK(!plan.error().text.ends_with(": "));
    } else {
        LW_FUZZ_CHECK(plan->has_value());
        for (const lwcore::PlannedLink& link : (*plan)->links) {
            auto place = lwcore::resolve_plan_path(tree, link.at);
            if (place) LW_FUZZ_CHECK(lwfuzz::lies_within(*place, tree));
            else LW_FUZZ_CHECK(!place.error().text.empty());
        }
    }

    auto made = lwcore::materialise_link_plan(tree);
    if (!made) LW_FUZZ_CHECK(!made.error().text.empty());
    else LW_FUZZ_CHECK(plan && plan->has_value() && *made <= (*plan)->links.size());

    // What changed lies inside the tree, and every link made there points into the tree or the store.
    const auto after = lwfuzz::listing(run);
    for (const auto& [name, what] : before)
        if (!lwfuzz::lies_within(run / name, tree)) LW_FUZZ_CHECK(after.contains(name) && after.at(name) == what);
    for (const auto& [name, what] : after) {
        const fs::path path = run / name;
        if (before.contains(name)) continue;
        LW_FUZZ_CHECK(lwfuzz::lies_within(path, tree));
        if (fs::is_symlink(path)) LW_FUZZ_CHECK(points_into(path, canonical_tree, canonical_store));
    }
    return 0;
}
