// doc-section: a part of a document that a tool makes from the code, kept
// in the document between two marker lines. The tools that make one
// (board-table.cpp, status-table.cpp) share its command line:
//
//   <tool>                 prints the part
//   <tool> --check FILE    exit 1 when FILE's part differs from it
//   <tool> --write FILE    puts it into FILE between the markers
#pragma once

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace docsection {

struct Section {
    const char* tool;  // the program's name, for its messages
    const char* what;  // what the part is: "table of simulated boards"
    const char* from;  // what makes it: "the profiles"
    std::string begin; // the marker line before the part
    std::string end;   // the marker line after it
};

inline std::string readFile(const char* path) {
    std::ifstream in(path);
    std::stringstream read;
    read << in.rdbuf();
    return read.str();
}

// The file's text before, in and after the markers; false without them.
inline bool split(const Section& section, const std::string& text, std::string* before, std::string* inside,
                  std::string* after) {
    size_t begin = text.find(section.begin);
    size_t end = text.find(section.end);
    if (begin == std::string::npos || end == std::string::npos || end < begin)
        return false;
    begin += section.begin.size() + 1;
    *before = text.substr(0, begin);
    *inside = text.substr(begin, end - begin);
    *after = text.substr(end);
    return true;
}

// --check or --write (mode) of the part made in FILE: 0, 1 when FILE differs
// or has no markers.
inline int apply(const Section& section, const std::string& mode, const char* file, const std::string& made) {
    std::string before, inside, after;
    if (!split(section, readFile(file), &before, &inside, &after)) {
        std::cerr << file << " has no " << section.what << " between\n"
                  << section.begin << "\nand\n"
                  << section.end << "\n";
        return 1;
    }
    if (mode == "--write") {
        std::ofstream(file) << before << made << after;
        return 0;
    }
    if (inside == made)
        return 0;
    std::cerr << file << ": the " << section.what << " is not the one " << section.from << " make. Run\n"
              << "  build-test/bin/" << section.tool << " --write " << file << "\nIt should read:\n"
              << made << "It reads:\n"
              << inside;
    return 1;
}

// The whole command line: no argument prints the part; --check FILE or
// --write FILE; 2 for anything else.
inline int run(const Section& section, int argc, char** argv, const std::string& made) {
    if (argc == 1) {
        std::cout << made;
        return 0;
    }
    std::string mode = argv[1];
    if (argc != 3 || (mode != "--check" && mode != "--write")) {
        std::cerr << "usage: " << section.tool << " [--check FILE | --write FILE]\n";
        return 2;
    }
    return apply(section, mode, argv[2], made);
}

} // namespace docsection
