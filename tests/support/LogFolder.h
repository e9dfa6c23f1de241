/* The library's log files sent to a fresh folder under /tmp for as long as
 * a LogFolder lives: ZARN_LOG_DIR names it (and ZARN_LOG_LEVEL the level,
 * where one is given), and each gets back its earlier value (or none) at the
 * end, when the folder goes with what it holds. */
#ifndef TEST_SUPPORT_LOG_FOLDER_H
#define TEST_SUPPORT_LOG_FOLDER_H

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "TextFiles.h"

namespace testsup {

class LogFolder {
public:
    /* The folder is /tmp/<prefix>XXXXXX; level (e.g. "8": every message) is
     * the log level while it lives, or NULL for the one in force. */
    explicit LogFolder(const std::string& prefix, const char* level = NULL)
        : dir_("ZARN_LOG_DIR"), level_("ZARN_LOG_LEVEL") {
        std::string pattern = "/tmp/" + prefix + "XXXXXX";
        const char* made = mkdtemp(pattern.data());
        made_ = made != nullptr;
        path_ = made_ ? made : "/tmp";
        dir_.set(path_.c_str());
        if (level != NULL)
            level_.set(level);
    }
    ~LogFolder() {
        dir_.restore();
        level_.restore();
        std::error_code ignored;
        if (made_)
            std::filesystem::remove_all(path_, ignored);
    }
    LogFolder(const LogFolder&) = delete;
    LogFolder& operator=(const LogFolder&) = delete;

    const std::string& path() const { return path_; }
    /* One log file's text; empty when there is none. */
    std::string Read(const std::string& file) const { return readFile(path_ + "/" + file); }

private:
    /* An environment variable changed for a while, and what it was before. */
    class Variable {
    public:
        explicit Variable(const char* name) : name_(name) {}
        void set(const char* value) {
            const char* previous = getenv(name_);
            hadPrevious_ = previous != nullptr;
            previous_ = hadPrevious_ ? previous : "";
            setenv(name_, value, 1);
            changed_ = true;
        }
        void restore() {
            if (!changed_)
                return;
            if (hadPrevious_)
                setenv(name_, previous_.c_str(), 1);
            else
                unsetenv(name_);
        }

    private:
        const char* name_;
        bool changed_ = false;
        bool hadPrevious_ = false;
        std::string previous_;
    };

    std::string path_;
    bool made_;
    Variable dir_, level_;
};

} // namespace testsup

#endif
