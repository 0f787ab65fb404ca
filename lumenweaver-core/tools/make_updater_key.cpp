// Makes the key pair that a build without a release key signs its own test releases with: the
// public half as the header the shell is built with (base64 of the two-line public-key file), the
// secret half as a PKCS#8 file beside it in the build folder. An existing key is kept, so that what
// was signed with it stays valid.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/crypto.hpp"

namespace {

bool write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: make_updater_key <key folder> <header>\n", stderr);
        return 2;
    }
    const std::filesystem::path dir = argv[1], header = argv[2];
    const auto pem = dir / "updater-key.pem", pub = dir / "updater-key.pub.b64";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::filesystem::create_directories(header.parent_path(), ec);
    std::string public_b64;
    if (std::ifstream in(pub); in && std::filesystem::exists(pem)) {
        std::getline(in, public_b64);
    } else {
        auto pair = fdn::ed25519_generate();
        if (!pair) {
            std::fprintf(stderr, "make_updater_key: %s\n", pair.error().text.c_str());
            return 1;
        }
        const std::string id = fdn::random_bytes(8);
        std::string id_text = fdn::hex_lower(std::string(id.rbegin(), id.rend()));
        for (char& c : id_text)
            if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
        public_b64 = fdn::base64_encode("untrusted comment: minisign public key " + id_text + "\n" +
                                        fdn::base64_encode("Ed" + id + pair->public_raw) + "\n");
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
        if (!write_file(pem, pair->private_pem) || !write_file(pub, public_b64)) {
            std::fprintf(stderr, "make_updater_key: cannot write %s\n", dir.c_str());
            return 1;
        }
    }
    if (!write_file(header, "#pragma once\n// Made by the build: the public half of its own update-signing key.\n"
                            "#define LW_UPDATER_PUBKEY \"" + public_b64 + "\"\n")) {
        std::fprintf(stderr, "make_updater_key: cannot write %s\n", header.c_str());
        return 1;
    }
    return 0;
}
