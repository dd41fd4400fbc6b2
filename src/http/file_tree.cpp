/*
 * Looks names up in two kinds of tree: entries held in memory, indexed once at construction, and
 * files on disk, resolved and read anew at each call. A disk lookup first goes through locate(),
 * which turns the name into a real path and refuses one outside the permitted folder; only then is
 * the file or folder opened. Failures carry a FileErrorKind that also steers control: notFound
 * passes the name to the fallback tree, if there is one, while the other kinds end the lookup.
 * Lists are sorted by name, which merging two of them relies on.
 */
#include "http/file_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

#include "base/unique_fd.hpp"

namespace wendal::http {

namespace {

Error fileError(FileErrorKind kind, std::string message) {
    return Error(std::move(message), std::make_shared<FileError>(kind));
}

Error fromErrno(int err, const std::string& what) {
    FileErrorKind kind = FileErrorKind::other;
    // A file standing where a directory was expected means the name does not exist.
    if (err == ENOENT || err == ENOTDIR) kind = FileErrorKind::notFound;
    if (err == EACCES || err == EPERM) kind = FileErrorKind::forbidden;
    return fileError(kind, what + ": " + std::strerror(err));
}

// "static/js/utils.js" gives "static/js"; a name without a slash gives ".", the name of the root.
// The result points into name or to a literal, so it must not outlive name's characters.
std::string_view parentOf(std::string_view name) {
    size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? std::string_view(".") : name.substr(0, slash);
}

std::string_view baseOf(std::string_view name) {
    size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The real path of an existing file, links resolved; what realpath() allocates is freed.
Result<std::string> realPath(const std::string& path, const std::string& what) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return fromErrno(errno, what);
    return std::string(real.get());
}

// Both paths must be resolved already. The character after the prefix has to be a slash:
// "/srv/static2/a" starts with "/srv/static" but is not inside it. "/" is handled first because it
// already ends in the slash looked for.
bool isInside(std::string_view path, std::string_view folder) {
    if (folder == "/") return true;
    return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

struct Dir {
    explicit Dir(DIR* d) : dir(d) {}
    ~Dir() {
        if (dir != nullptr) ::closedir(dir);
    }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    DIR* dir;
};

}  // namespace

FileErrorKind fileErrorKind(const Error& error) {
    const FileError* detail = error.as<FileError>();
    return detail != nullptr ? detail->kind : FileErrorKind::other;
}

bool isValidTreeName(std::string_view name) {
    if (name == ".") return true;
    if (name.empty() || name.find('\0') != std::string_view::npos) return false;
    // Takes one segment off the front per round. A leading, doubled or trailing slash shows up as
    // an empty segment: "a/" leaves "" for the second round and is refused.
    for (;;) {
        size_t slash = name.find('/');
        std::string_view segment = name.substr(0, slash);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (slash == std::string_view::npos) return true;
        name.remove_prefix(slash + 1);
    }
}

EmbeddedTree::EmbeddedTree(std::span<const EmbeddedFile> files) {
    for (const EmbeddedFile& file : files) {
        // The map keeps views of the names and pointers to the entries, not copies, so the array
        // behind files must outlive the tree.
        byName_.emplace(file.name, &file);
        children_[parentOf(file.name)].push_back({std::string(baseOf(file.name)), file.directory});
    }
    for (auto& [name, entries] : children_)
        std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
}

Result<TreeEntry> EmbeddedTree::open(const std::string& name) const {
    auto it = byName_.find(name);
    if (it == byName_.end()) return fileError(FileErrorKind::notFound, "open " + name + ": file does not exist");
    TreeEntry entry;
    entry.directory = it->second->directory;
    entry.content = it->second->content;
    return entry;
}

Result<std::vector<DirEntry>> EmbeddedTree::list(const std::string& name) const {
    auto dir = byName_.find(name);
    if (dir == byName_.end() || !dir->second->directory)
        return fileError(FileErrorKind::notFound, "readdir " + name + ": not a directory");
    auto it = children_.find(name);
    // An empty directory never got a key in children_, so a missing key here means no entries, not
    // an error.
    return it == children_.end() ? std::vector<DirEntry>() : it->second;
}

// Both paths are resolved anew for every request, since the working directory, and with
// it a relative root, may change between requests.
Result<std::string> DiskTree::locate(const std::string& name, const std::string& action) const {
    if (!isValidTreeName(name)) return fileError(FileErrorKind::notFound, action + " " + name + ": invalid name");
    Result<std::string> folder = realPath(root_ + "/" + within_, action + " " + name);
    if (!folder) return folder.error();
    // The name is relative to root_, not to within_: with within_ "static", the name "css/a.css"
    // is refused even if it exists under the root. Both sides are resolved so that the prefix
    // comparison sees no links or "..".
    Result<std::string> path = realPath(root_ + "/" + name, action + " " + name);
    if (!path) return path.error();
    if (!isInside(*path, *folder))
        return fileError(FileErrorKind::notFound, action + " " + name + ": leads outside " + within_);
    return path;
}

Result<TreeEntry> DiskTree::openOnDisk(const std::string& name) const {
    Result<std::string> path = locate(name, "open");
    if (!path) return path.error();
    // Non-blocking, so that a FIFO placed in the tree cannot hang the request. The path
    // has no links left; one put in its place meanwhile is not followed.
    UniqueFd file(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (!file) return fromErrno(errno, "open " + name);
    struct stat st {};
    // Asks the open descriptor, not the path, so that type and size belong to the very file that
    // is read below.
    if (::fstat(file.get(), &st) != 0) return fromErrno(errno, "stat " + name);

    TreeEntry entry;
    entry.modified = st.st_mtim.tv_sec;
    if (S_ISDIR(st.st_mode)) {
        entry.directory = true;
        return entry;
    }
    if (!S_ISREG(st.st_mode)) return fileError(FileErrorKind::notFound, "open " + name + ": not a regular file");

    auto content = std::make_shared<std::string>();
    content->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    // One read() may return less than asked for, so reading goes on to the size fstat gave. Bytes
    // appended since then are left out; a file that shrank from 100 to 60 bytes yields 60.
    while (done < content->size()) {
        ssize_t n = ::read(file.get(), content->data() + done, content->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fromErrno(errno, "read " + name);
        if (n == 0) break;  // the file shrank meanwhile
        done += static_cast<size_t>(n);
    }
    content->resize(done);
    // The view is taken after the last resize, so its length is final. Moving the shared_ptr next
    // leaves the string where it is, and storage keeps it alive.
    entry.content = *content;
    entry.storage = std::move(content);
    return entry;
}

Result<std::vector<DirEntry>> DiskTree::listOnDisk(const std::string& name) const {
    Result<std::string> path = locate(name, "readdir");
    if (!path) return path.error();
    Dir dir(::opendir(path->c_str()));
    if (dir.dir == nullptr) return fromErrno(errno, "readdir " + name);

    std::vector<DirEntry> entries;
    for (;;) {
        // readdir() returns null both at the end and on failure; only errno, cleared beforehand,
        // tells them apart.
        errno = 0;
        dirent* item = ::readdir(dir.dir);
        if (item == nullptr) {
            if (errno != 0) return fromErrno(errno, "readdir " + name);
            break;
        }
        std::string_view base = item->d_name;
        if (base == "." || base == "..") continue;
        bool directory = item->d_type == DT_DIR;
        // Some file systems do not report a type. The link itself is examined then, as d_type
        // would describe it, so a link to a folder is listed as a non-directory either way; so is
        // an entry that cannot be examined.
        if (item->d_type == DT_UNKNOWN) {
            struct stat st {};
            directory = ::fstatat(::dirfd(dir.dir), item->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        entries.push_back({std::string(base), directory});
    }
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
}

namespace {

bool missing(const Error& error) { return fileErrorKind(error) == FileErrorKind::notFound; }

}  // namespace

Result<TreeEntry> DiskTree::open(const std::string& name) const {
    Result<TreeEntry> entry = openOnDisk(name);
    // A file that exists on disk but may not be read is reported as such, not replaced by the
    // fallback's entry of that name.
    if (entry || fallback_ == nullptr || !missing(entry.error())) return entry;
    return fallback_->open(name);
}

Result<std::vector<DirEntry>> DiskTree::list(const std::string& name) const {
    Result<std::vector<DirEntry>> onDisk = listOnDisk(name);
    if (fallback_ == nullptr || (!onDisk && !missing(onDisk.error()))) return onDisk;
    Result<std::vector<DirEntry>> other = fallback_->list(name);
    // One tree having the folder is enough. When both fail, the error returned is the fallback's.
    if (!onDisk || !other) return onDisk ? onDisk : other;
    // Both sorted by name; an entry in both is listed once, as it is on disk.
    std::vector<DirEntry> merged;
    std::set_union(onDisk->begin(), onDisk->end(), other->begin(), other->end(), std::back_inserter(merged),
                   [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return merged;
}

}  // namespace wendal::http
