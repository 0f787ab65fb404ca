#pragma once
// Where this build's source and build folders are, for tests that read the tree's own files or
// leave pictures beside the build. They come from one compiled file rather than from definitions
// on every test: a definition holding a path would make every compilation of every test differ
// between two clones, and none of them could come from the compiler cache.
#include <string>

namespace fdn::test {

std::string source_dir();
std::string build_dir();

// A picture a test leaves in the build folder for a person to look at. The test writes and reads it
// at path(), a name of this object's own beside the kept one, so that copies of the test running at
// once never read or remove each other's; when the object ends, what is at path() replaces the kept
// picture whole (the last copy to end wins).
class KeptPicture {
public:
    // `name` is a plain file name in the build folder's "lumenweaver-core" folder.
    explicit KeptPicture(std::string name);
    ~KeptPicture();
    KeptPicture(const KeptPicture&) = delete;
    KeptPicture& operator=(const KeptPicture&) = delete;

    const std::string& path() const { return path_; }
    const std::string& kept() const { return kept_; }

private:
    std::string kept_;
    std::string path_;
};

}  // namespace fdn::test
