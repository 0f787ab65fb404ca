// Build-time tool: compresses the shell's pages with Brotli and writes them, with the script hash of
// the live-paint module and the raw application icon, as a C++ source file linked into lwcore.
//
//   embed_pages <out.cpp> <icon.png> <icon-16.rgba> <key>=<file> ...
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

void write_bytes(std::ostringstream& os, const std::string& name, const std::string& bytes) {
    os << "alignas(8) const unsigned char " << name << "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 20 == 0) os << "\n ";
        os << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
    }
    os << "\n};\n";
}

std::string csp_hash(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    unsigned char b64[64] = {};
    int n = EVP_EncodeBlock(b64, digest, sizeof digest);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fputs("usage: embed_pages <out.cpp> <icon.png> <icon-16.rgba> <key>=<file> ...\n", stderr);
        return 2;
    }
    std::string icon, icon16;
    if (!read_file(argv[2], icon) || !read_file(argv[3], icon16) || icon16.size() != 16 * 16 * 4) {
        std::fprintf(stderr, "embed_pages: cannot read the icons %s and %s (16x16 RGBA)\n", argv[2], argv[3]);
        return 1;
    }
    std::ostringstream os;
    os << "// Generated at build time from the shell's ui folder; do not edit.\n"
       << "#include \"app_config/embedded_pages.hpp\"\n\nnamespace lwcore::embedded {\n\n";
    std::string hash;
    std::ostringstream table;
    int count = 0;
    for (int i = 4; i < argc; ++i) {
        std::string arg = argv[i];
        auto eq = arg.find('=');
        if (eq == std::string::npos || arg[0] != '/') {
            std::fprintf(stderr, "embed_pages: bad entry %s\n", argv[i]);
            return 2;
        }
        std::string key = arg.substr(0, eq), path = arg.substr(eq + 1), raw;
        if (!read_file(path, raw)) {
            std::fprintf(stderr, "embed_pages: cannot read %s\n", path.c_str());
            return 1;
        }
        std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(raw.size()) + 64);
        size_t out_size = out.size();
        if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, raw.size(),
                                   reinterpret_cast<const std::uint8_t*>(raw.data()), &out_size, out.data())) {
            std::fprintf(stderr, "embed_pages: cannot compress %s\n", path.c_str());
            return 1;
        }
        std::string name = "kPage" + std::to_string(count);
        write_bytes(os, name, std::string(reinterpret_cast<char*>(out.data()), out_size));
        table << "    {\"" << key << "\", " << name << ", " << out_size << "u, " << raw.size() << "u},\n";
        if (key == "/sharing-live.mjs") hash = csp_hash(raw);
        ++count;
    }
    if (hash.empty()) {
        std::fputs("embed_pages: /sharing-live.mjs is missing\n", stderr);
        return 2;
    }
    write_bytes(os, "kIconPngBytes", icon);
    write_bytes(os, "kIcon16Bytes", icon16);
    os << "\nconst PageAsset kPageAssets[] = {\n" << table.str() << "};\n"
       << "const std::size_t kPageAssetCount = " << count << ";\n"
       << "const char kSharingLiveScriptHash[] = \"" << hash << "\";\n"
       << "const unsigned char* const kIconPng = kIconPngBytes;\n"
       << "const std::size_t kIconPngSize = sizeof kIconPngBytes;\n"
       << "const unsigned char* const kIcon16Rgba = kIcon16Bytes;\n"
       << "\n}  // namespace lwcore::embedded\n";
    std::string text = os.str(), old;
    // Leave an unchanged file alone so that a rebuild does not recompile it.
    if (read_file(argv[1], old) && old == text) return 0;
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << text;
    return out ? 0 : 1;
}
