// The image module and the end of resources. Images are decoded by the desktop (PNG only) and kept
// as RGBA pixels for the menus and trays that show them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "commands/framework_modules.hpp"
#include "foundation/text.hpp"

namespace lwcore {

namespace {

// PNG files and byte arrays beyond this are refused before they are read or decoded.
constexpr std::size_t kMaxImageBytes = 16u << 20;
// The cast comes first so that the product is worked out in std::size_t. Each pixel takes four
// bytes.
constexpr std::size_t kMaxRgbaBytes = std::size_t(kMaxImageSide) * kMaxImageSide * 4;

// A picture file: a regular file only (never a FIFO or a device, which could block the loop), read
// up to the bound.
fdn::Result<std::string> read_picture_file(const std::string& path) {
    // open takes a C string and would stop at the NUL, so it would open a different path from the
    // one checked and named in the errors.
    if (path.find('\0') != std::string::npos) return fdn::fail("cannot read " + path + ": the path holds a NUL byte");
    if (path.empty() || path.front() != '/') return fdn::fail("the image path must be absolute");
    // O_NONBLOCK matters for the open itself: opening a FIFO that has no writer would otherwise
    // wait here, before fstat can tell what the file is.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return fdn::fail("cannot read " + path + ": " + fdn::errno_text(errno));
    struct stat st {};
    // Every return after the open goes through this, so the descriptor is closed exactly once. The
    // error texts are built as its argument, before close runs and could change errno.
    auto done = [fd](fdn::Result<std::string> r) {
        ::close(fd);
        return r;
    };
    if (::fstat(fd, &st) != 0) return done(fdn::fail("cannot read " + path + ": " + fdn::errno_text(errno)));
    if (!S_ISREG(st.st_mode)) return done(fdn::fail("cannot read " + path + ": not a regular file"));
    // Refuses a large file by its stated size, without reading it. The size is asked of the open
    // descriptor, so it belongs to the same file that is read below.
    if (static_cast<std::size_t>(st.st_size) > kMaxImageBytes)
        return done(fdn::fail("cannot read " + path + ": larger than " + std::to_string(kMaxImageBytes) + " bytes"));
    std::string bytes;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A signal may interrupt the read before any data arrives; that is no failure, so the read
        // is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done(fdn::fail("cannot read " + path + ": " + fdn::errno_text(errno)));
        if (n == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
        // Checked again because a file can grow after fstat. At most one chunk beyond the bound is
        // held before the read gives up.
        if (bytes.size() > kMaxImageBytes)
            return done(fdn::fail("cannot read " + path + ": larger than " + std::to_string(kMaxImageBytes) + " bytes"));
    }
    return done(std::move(bytes));
}

fdn::Result<Image> decode(const FrameworkCall& c, std::string_view bytes) { return c.desktop.menus.decode_png(bytes); }

fdn::Result<Image> raw_image(const json::Value& v) {
    const auto* rgba = v.find("rgba");
    if (!rgba) return fdn::fail("missing argument rgba");
    const auto w = TRY(int_arg(v, "width")), h = TRY(int_arg(v, "height"));
    // Must come before the casts to unsigned and the products below: a negative side would wrap to
    // a huge one, and unbounded sides could overflow.
    if (w <= 0 || h <= 0 || w > kMaxImageSide || h > kMaxImageSide)
        return fdn::fail("image sides must be from 1 to " + std::to_string(kMaxImageSide) + " pixels");
    Image image{static_cast<unsigned>(w), static_cast<unsigned>(h), TRY(bytes_value(*rgba, "rgba", kMaxRgbaBytes))};
    // The byte count must match exactly, neither short nor long: a 2 by 3 image needs 24 bytes.
    if (image.rgba.size() != std::size_t(w) * std::size_t(h) * 4)
        return fdn::fail("rgba must hold width x height x 4 bytes (" + std::to_string(w * h * 4) + "), not " +
                         std::to_string(image.rgba.size()));
    return image;
}

// Hands the image over to the state under the calling window's label. The number that comes back
// is what pages later pass as the resource id.
fdn::Result<std::uint32_t> keep(const FrameworkCall& c, Image image) { return c.state->add(c.window_label, std::move(image)); }

}  // namespace

// Turns any form in which a page may give an image into pixels. The order of the tests decides the
// unclear cases: an object with neither "rgba" nor "rid" is tried as bytes, and one with both is
// read as raw pixels.
fdn::Result<Image> image_value(const FrameworkCall& c, const json::Value& v) {
    if (v.is_string()) return decode(c, TRY(read_picture_file(v.as_string())));
    if (v.is_array() || (v.is_object() && !v.find("rgba") && !v.find("rid"))) {
        auto bytes = TRY(bytes_value(v, "icon", kMaxImageBytes));
        return decode(c, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    if (v.is_object() && v.find("rgba")) return raw_image(v);
    // Returns a copy of the stored image, so closing that resource later does not touch a tray
    // icon made from it.
    if (auto rid = resource_number(v)) return *TRY(c.state->get<Image>(*rid, "an image"));
    return fdn::fail("an image is a resource id, a file path, PNG bytes or {rgba, width, height}");
}

// The arguments themselves are the object with rgba, width and height.
Reply image_new(const FrameworkCall& c) { return json::Value(TRY(keep(c, TRY(raw_image(c.args))))); }

Reply image_from_bytes(const FrameworkCall& c) {
    const auto* bytes = c.args.find("bytes");
    if (!bytes) return fdn::fail("missing argument bytes");
    auto data = TRY(bytes_value(*bytes, "bytes", kMaxImageBytes));
    // The view points into data, which lives until the decoded image has been stored.
    return json::Value(TRY(keep(c, TRY(decode(c, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()))))));
}

Reply image_from_path(const FrameworkCall& c) {
    const std::string path = TRY(text_arg(c.args, "path"));
    return json::Value(TRY(keep(c, TRY(decode(c, TRY(read_picture_file(path)))))));
}

Reply image_rgba(const FrameworkCall& c) {
    const std::uint32_t rid = TRY(rid_arg(c.args));
    const Image* image = TRY(c.state->get<Image>(rid, "an image"));
    if (image->rgba.empty()) return fdn::fail("the pixels of image " + std::to_string(rid) + " were not decoded on this desktop");
    json::Value out = json::Value::array();
    // The answer holds one number per byte, so a 100 by 100 image gives 40000 elements; reserving
    // avoids growing the array again and again.
    out.as_array().reserve(image->rgba.size());
    for (auto b : image->rgba) out.push(b);
    return out;
}

Reply image_size(const FrameworkCall& c) {
    const Image* image = TRY(c.state->get<Image>(TRY(rid_arg(c.args)), "an image"));
    json::Value v = json::Value::object();
    v.set("width", image->width).set("height", image->height);
    return v;
}

// Ends a resource: a tray leaves the screen, a menu or item leaves every menu that held it.
Reply resources_close(const FrameworkCall& c) {
    const std::uint32_t rid = TRY(rid_arg(c.args));
    auto it = c.state->resources.find(rid);
    if (it == c.state->resources.end()) return fdn::fail("no resource with id " + std::to_string(rid));
    // The value is moved out and its entry erased before any clean-up, so close_menu_node runs
    // when the id is already gone from the table. The local copy still tells which kind of
    // resource it was.
    Resource gone = std::move(it->second);
    c.state->resources.erase(it);
    if (const auto* tray = std::get_if<TrayNode>(&gone.value)) c.desktop.menus.remove_tray(tray->state.id);
    if (std::holds_alternative<MenuNode>(gone.value)) close_menu_node(c.desktop, c.state, rid);
    return json::Value();
}

}  // namespace lwcore
