#pragma once
// Read-only file trees the static file handler serves from: one compiled into the
// executable, or a directory on disk for development. Names are relative and
// "/"-separated ("static/js/utils.js"); "." is the tree's root.
#include "base/result.hpp"

#include <cstddef>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace wendal::http {

// Why an entry could not be opened; the handler answers 404, 403 or 500 accordingly.
enum class FileErrorKind { notFound, forbidden, other };

struct FileError : ErrorDetail {
    explicit FileError(FileErrorKind k) : kind(k) {}
    FileErrorKind kind;
};

FileErrorKind fileErrorKind(const Error& error);

struct TreeEntry {
    bool directory = false;
    std::string_view content;                   // a file's whole content
    std::shared_ptr<const std::string> storage;  // owns content when it was read from disk
    std::optional<std::time_t> modified;        // files on disk only
};

struct DirEntry {
    std::string name;
    bool directory = false;
};

class FileTree {
public:
    virtual ~FileTree() = default;
    [[nodiscard]] virtual Result<TreeEntry> open(const std::string& name) const = 0;
    // The entries of a directory, sorted by name.
    [[nodiscard]] virtual Result<std::vector<DirEntry>> list(const std::string& name) const = 0;
};

// One entry of a tree held in memory; what the build step generates.
struct EmbeddedFile {
    std::string_view name;
    bool directory = false;
    std::string_view content;
};

// A tree over entries that live as long as the process (generated data, or a test's
// fixture). Parent directories must be listed as entries of their own.
class EmbeddedTree final : public FileTree {
public:
    explicit EmbeddedTree(std::span<const EmbeddedFile> files);
    Result<TreeEntry> open(const std::string& name) const override;
    Result<std::vector<DirEntry>> list(const std::string& name) const override;

private:
    std::unordered_map<std::string_view, const EmbeddedFile*> byName_;
    std::unordered_map<std::string_view, std::vector<DirEntry>> children_;
};

// The files below a directory on disk, read at every request. A relative root is taken
// relative to the working directory at the moment of each request. An entry is served
// only where it really lies inside the folder `within` (relative to root; the root
// itself by default): a symbolic link that leads out of it counts as a missing entry,
// one that stays inside works as its target. With a fallback tree, an entry missing on
// disk is taken from it and a folder lists the entries of both: in development the
// working directory holds the sources, the build's copies of the npm packages are not
// there.
class DiskTree final : public FileTree {
public:
    explicit DiskTree(std::string root, std::string within = ".", std::shared_ptr<const FileTree> fallback = nullptr)
        : root_(std::move(root)), within_(std::move(within)), fallback_(std::move(fallback)) {}
    Result<TreeEntry> open(const std::string& name) const override;
    Result<std::vector<DirEntry>> list(const std::string& name) const override;

private:
    // The entry's path with every link resolved, when it lies inside `within`.
    Result<std::string> locate(const std::string& name, const std::string& action) const;
    Result<TreeEntry> openOnDisk(const std::string& name) const;
    Result<std::vector<DirEntry>> listOnDisk(const std::string& name) const;

    std::string root_;
    std::string within_;
    std::shared_ptr<const FileTree> fallback_;
};

// A plain relative name inside the tree: no leading "/", no empty, "." or ".." segment
// (except "." alone for the root), no NUL byte.
bool isValidTreeName(std::string_view name);

}  // namespace wendal::http
