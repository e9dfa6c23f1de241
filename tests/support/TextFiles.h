/* What the tests ask of a text and of a text file (a log, a list file, a
 * definitions file): its whole text, whether it holds a part, and how often. */
#ifndef TEST_SUPPORT_TEXT_FILES_H
#define TEST_SUPPORT_TEXT_FILES_H

#include <stddef.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace testsup {

/* The file's bytes as they are; empty when it can't be read. */
inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

/* How often the part stands in the text, one after the other. */
inline size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + std::max<size_t>(part.size(), 1)))
        count++;
    return count;
}

} // namespace testsup

#endif
