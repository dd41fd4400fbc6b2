// Build-time helper: turns directory trees into a C++ source holding every file's bytes,
// for wendal::http::EmbeddedTree. Names keep the tree's top folder ("static/js/a.js"),
// directories are entries of their own, hidden names (".git", ".gitkeep") are left out.
//
//   embed_tree <output.cpp> <namespace> <function> <top folder> <base dir>...
//
// The top folders of all base dirs make one tree: folders they share are merged, a file
// found under two of them is an error (the build's copies must not shadow a source
// file). A missing top folder adds nothing. The output is rewritten only when its text
// changes, so that running this on every build recompiles nothing when the tree is as
// it was.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
    std::string name;
    bool directory = false;
    fs::path source;
};

// Entries by name, so that a folder found under several bases is listed once.
using Entries = std::map<std::string, Entry>;

void collect(const fs::path& dir, const std::string& name, Entries& entries) {
    entries.try_emplace(name, Entry{name, true, dir});
    std::vector<fs::directory_entry> children{fs::directory_iterator(dir), fs::directory_iterator()};
    std::sort(children.begin(), children.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& child : children) {
        std::string base = child.path().filename().string();
        if (base.empty() || base[0] == '.') continue;
        std::string childName = name + "/" + base;
        if (child.is_directory() && !child.is_symlink()) {
            collect(child.path(), childName, entries);
        } else if (child.is_regular_file()) {
            auto [it, added] = entries.try_emplace(childName, Entry{childName, false, child.path()});
            if (!added) {
                throw std::runtime_error(childName + " stands in two trees: " + it->second.source.string() + " and " +
                                         child.path().string());
            }
        }
    }
}

// A string literal, split into lines; bytes outside printable ASCII as octal escapes.
void writeLiteral(std::ostream& out, const std::string& bytes) {
    out << '"';
    size_t column = 0;
    for (unsigned char c : bytes) {
        if (column >= 100) {
            out << "\"\n    \"";
            column = 0;
        }
        if (c == '"' || c == '\\' || c == '?') {
            out << '\\' << c;
            column += 2;
        } else if (c >= 0x20 && c < 0x7f) {
            out << c;
            ++column;
        } else {
            const char octal[] = {'\\', char('0' + (c >> 6)), char('0' + ((c >> 3) & 7)), char('0' + (c & 7)), 0};
            out << octal;
            column += 4;
        }
    }
    out << '"';
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::cerr << "usage: embed_tree <output.cpp> <namespace> <function> <top folder> <base dir>...\n";
        return 2;
    }
    const fs::path output = argv[1];
    const std::string nameSpace = argv[2];
    const std::string function = argv[3];
    const std::string topName = argv[4];

    try {
        Entries byName;
        for (int i = 5; i < argc; ++i) {
            const fs::path top = fs::path(argv[i]) / topName;
            if (fs::is_directory(top)) collect(top, topName, byName);
        }
        std::vector<Entry> entries;
        for (auto& [name, entry] : byName) entries.push_back(std::move(entry));

        std::ostringstream out;
        out << "// Generated at build time by embed_tree from " << topName << "/; do not edit.\n"
            << "#include \"http/file_tree.hpp\"\n\n#include <array>\n#include <memory>\n\nnamespace {\n\n";
        for (size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].directory) continue;
            out << "const char kData" << i << "[] =\n    ";
            writeLiteral(out, readFile(entries[i].source));
            out << ";\n";
        }
        out << "\nconst std::array<wendal::http::EmbeddedFile, " << entries.size() << "> kFiles = {{\n";
        for (size_t i = 0; i < entries.size(); ++i) {
            out << "    {std::string_view(";
            writeLiteral(out, entries[i].name);
            out << ", " << entries[i].name.size() << "), " << (entries[i].directory ? "true" : "false") << ", ";
            if (entries[i].directory) {
                out << "{}";
            } else {
                out << "std::string_view(kData" << i << ", sizeof kData" << i << " - 1)";
            }
            out << "},\n";
        }
        out << "}};\n\n}  // namespace\n\nnamespace " << nameSpace << " {\n\n"
            << "std::shared_ptr<const wendal::http::FileTree> " << function << "() {\n"
            << "    static const auto tree = std::make_shared<const wendal::http::EmbeddedTree>(kFiles);\n"
            << "    return tree;\n}\n\n}  // namespace " << nameSpace << "\n";

        const std::string text = out.str();
        if (fs::exists(output) && readFile(output) == text) return 0;
        fs::create_directories(output.parent_path());
        fs::path temporary = output;
        temporary += ".tmp";
        {
            std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
            file << text;
            if (!file.flush()) throw std::runtime_error("cannot write " + temporary.string());
        }
        fs::rename(temporary, output);
    } catch (const std::exception& e) {
        std::cerr << "embed_tree: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
