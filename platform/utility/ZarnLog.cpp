// Per-module log files. Each module's record names its log file; the file is
// opened once (in $ZARN_LOG_DIR, else the current folder) and kept open in a
// small table, and every line is one write(2) of the whole line to it, so
// that logging stays cheap on hot paths and nothing is lost when the process
// dies.
//
// Line layout: "YYYY-MM-DD hh:mm:ss.mmm LEVEL source:line message".
//
// No log file grows past its size (ZARN_LOG_MAX_MB): a full file is rolled
// over, "<file>.1" ... "<file>.<ZARN_LOG_KEEP>" taking the older lines, and
// the file without a number always holds the newest. Two processes may share
// a log folder (two servers in one working folder): every line is written
// under an advisory lock (flock) on the file, whose size is read under it,
// so no line of one process makes the other's pass the size. A file counts
// as full once it lacks room for the longest line (LINE_MAX_BYTES; a longer
// message is cut), and only then is it rolled over: so a file that another
// process has rolled away looks full to a process still holding it, which
// then finds the newer file by its name instead of rolling again.
//
// An error or warning that repeats (a read failing on every cycle) would fill
// the disk: within a window of REPEAT_WINDOW_MS one call site (same file,
// level, source and line) writes REPEAT_BURST_LINES lines of one text and
// REPEAT_SITE_LINES lines in all at most, whatever the texts (a message often
// carries a number that changes with every repeat; one line per channel of
// a board still gets through); the further repeats are counted, and the
// count is written once the window is over ("Repeated N more times in the last T s: <last text>", at
// the same level, source and line). The windows that are over are looked
// for with every limited line and by c_lsweeprepeats, which a loop that
// wakes on its own calls; c_lflushrepeats writes every count now, and also
// runs at exit.
#include "ZarnUtility.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>

namespace {

const uint32_t DEFAULT_THRESHOLD = C_LOG_INFO;

const uint64_t REPEAT_WINDOW_MS = 10000;
const uint32_t REPEAT_BURST_LINES = 5; // of one text
const uint32_t REPEAT_SITE_LINES = 32; // of one call site, whatever its texts
// How often the call sites whose window is over are looked for, at most.
// The table holds one entry per call site that repeated within its window,
// so it is bounded by the program's call sites and needs no cap.
const uint64_t REPEAT_SWEEP_MS = 100;

pthread_mutex_t logMutex = PTHREAD_MUTEX_INITIALIZER;

// A setting of the roll-over, read from the environment when a file is
// opened: an unset or empty variable takes the default.
struct RollSetting {
    const char* variable;
    uint64_t byDefault;
    uint64_t largest;
    const char* unit;
};
const RollSetting MAX_MB = {"ZARN_LOG_MAX_MB", 16, 1048576, "megabytes a log file holds"};
const RollSetting KEEP = {"ZARN_LOG_KEEP", 4, 1000000, "rolled files kept of each log"};

// The longest line written; a file is full once it lacks room for it.
const size_t LINE_MAX_BYTES = 64 * 1024;

// The value of a setting: false, and the value left as it is, when it is not
// a whole number from 1 to its largest (a sign, blanks, a fraction or a unit
// included).
bool readSetting(const RollSetting& setting, uint64_t* value) {
    const char* text = getenv(setting.variable);
    if (text == NULL || *text == '\0') {
        *value = setting.byDefault;
        return true;
    }
    uint64_t number = 0;
    for (const char* digit = text; *digit != '\0'; digit++) {
        if (*digit < '0' || *digit > '9')
            return false;
        number = number * 10 + static_cast<uint64_t>(*digit - '0');
        if (number > setting.largest)
            return false;
    }
    if (number == 0)
        return false;
    *value = number;
    return true;
}

// A setting's value, its default where the value is wrong: the process that
// starts from it (the server) has refused it already, others log anyway.
uint64_t settingOrDefault(const RollSetting& setting) {
    uint64_t value = setting.byDefault;
    readSetting(setting, &value);
    return value;
}

// One open log file. The path is absolute, as the renames of a roll-over
// need it whatever the current folder has become since the file was opened.
struct LogFile {
    std::string path;
    int fd;
    uint64_t maxBytes;
    uint64_t keep;
};

// Deliberately never destroyed: threads may still log while the process
// runs its exit handlers.
std::map<std::string, LogFile>& openFiles() {
    static auto* files = new std::map<std::string, LogFile>();
    return *files;
}

// A child of fork shares its parent's open files, and so their locks: it
// opens its own.
void lockLogsForFork() { pthread_mutex_lock(&logMutex); }
void unlockLogsAfterFork() { pthread_mutex_unlock(&logMutex); }
void reopenLogsInChild() {
    for (auto& [key, file] : openFiles()) {
        if (file.fd >= 0)
            close(file.fd);
        file.fd = -1;
    }
    pthread_mutex_unlock(&logMutex);
}

uint32_t threshold() {
    const char* text = getenv("ZARN_LOG_LEVEL");
    if (text == NULL || *text == '\0')
        return DEFAULT_THRESHOLD;
    char* end = NULL;
    unsigned long value = strtoul(text, &end, 10);
    if (end == text || *end != '\0')
        return DEFAULT_THRESHOLD;
    return static_cast<uint32_t>(value);
}

const char* levelName(uint32_t level) {
    switch (level) {
#define LEVEL_NAME(name, value) \
    case C_LOG_##name: return #name;
        C_LOG_LEVELS(LEVEL_NAME)
#undef LEVEL_NAME
    default: return "LEVEL?";
    }
}

std::string logPath(const char* logFile) {
    const char* folder = getenv("ZARN_LOG_DIR");
    if (folder == NULL || *folder == '\0' || logFile[0] == '/')
        return logFile;
    std::string path(folder);
    if (path.back() != '/')
        path += '/';
    return path + logFile;
}

// Called with logMutex held: the file at its path opened for appending, or
// false. The log folder may not exist yet: it is created once and the open
// tried again.
bool openLogFile(LogFile& file) {
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
    file.fd = open(file.path.c_str(), flags, 0666);
    if (file.fd < 0) {
        const char* folder = getenv("ZARN_LOG_DIR");
        if (folder == NULL || *folder == '\0' || c_mkdirp(folder) != 0)
            return false;
        file.fd = open(file.path.c_str(), flags, 0666);
    }
    return file.fd >= 0;
}

// Called with logMutex held: the open file of a log path, or NULL.
LogFile* fileFor(const std::string& path) {
    auto& files = openFiles();
    auto found = files.find(path);
    if (found != files.end())
        return found->second.fd >= 0 || openLogFile(found->second) ? &found->second : NULL;
    LogFile file{path, -1, settingOrDefault(MAX_MB) << 20, settingOrDefault(KEEP)};
    if (path[0] != '/') {
        char current[4096];
        if (getcwd(current, sizeof current) != NULL)
            file.path = std::string(current) + '/' + path;
    }
    if (!openLogFile(file))
        return NULL;
    static bool forkHandled = pthread_atfork(lockLogsForFork, unlockLogsAfterFork, reopenLogsInChild) == 0;
    (void)forkHandled;
    return &files.emplace(path, file).first->second;
}

// The advisory lock on a file, shared with every process that logs to it;
// false when the file system has none (the line is written all the same).
bool lockFile(int fd) {
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

// Whether the file is still the one at its path, not rolled away by another
// process (or removed).
bool isCurrent(const LogFile& file) {
    struct stat held;
    struct stat named;
    return fstat(file.fd, &held) == 0 && stat(file.path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// Called with the file's lock held, the file being the one at its path: the
// rolled files move one number up (the one numbered keep is replaced), and
// the file becomes "<path>.1". Only the numbers that follow one another from
// 1 move, so a roll-over costs what is there, not what may be kept.
bool rollOver(const LogFile& file) {
    auto numbered = [&](uint64_t number) { return file.path + '.' + std::to_string(number); };
    uint64_t last = 0;
    struct stat status;
    while (last + 1 < file.keep && stat(numbered(last + 1).c_str(), &status) == 0)
        last++;
    for (uint64_t number = last; number >= 1; number--) {
        if (rename(numbered(number).c_str(), numbered(number + 1).c_str()) != 0)
            return false;
    }
    return rename(file.path.c_str(), numbered(1).c_str()) == 0;
}

bool writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t written = write(fd, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// Called with logMutex held: appends a whole line (at most LINE_MAX_BYTES)
// to the log, rolling a full file over first; 0 or -1. When a file can't
// be rolled over (its folder refuses the renames), the line goes to the full
// file rather than being lost.
int appendLine(const std::string& path, const std::string& text) {
    LogFile* file = fileFor(path);
    for (int round = 0; file != NULL; round++) {
        bool locked = lockFile(file->fd);
        off_t size = lseek(file->fd, 0, SEEK_END);
        bool full = size >= 0 && static_cast<uint64_t>(size) + LINE_MAX_BYTES > file->maxBytes;
        // A file that looked full to another process was rolled by it: the
        // newer one is opened instead. A handful of rounds covers processes
        // rolling meanwhile; past them the line is written where it can be.
        // Without a lock (a file system that has none) the file is rolled
        // all the same: growing without end is the worse.
        if (full && round < 8 && (!isCurrent(*file) || rollOver(*file))) {
            close(file->fd); // releases the lock
            file->fd = -1;
            if (!openLogFile(*file))
                return -1;
            continue;
        }
        bool written = writeAll(file->fd, text.data(), text.size());
        if (locked)
            flock(file->fd, LOCK_UN);
        return written ? 0 : -1;
    }
    return -1;
}

void formatTime(char* text, size_t size) {
    struct timeval now;
    gettimeofday(&now, NULL);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    size_t length = strftime(text, size, "%Y-%m-%d %H:%M:%S", &local);
    snprintf(text + length, size - length, ".%03d", static_cast<int>(now.tv_usec / 1000) % 1000);
}

// The message text; long messages get a heap buffer.
std::string formatMessage(const char* format, va_list args) {
    char local[1024];
    va_list copy;
    va_copy(copy, args);
    int length = vsnprintf(local, sizeof local, format, copy);
    va_end(copy);
    if (length < 0)
        return "(message could not be formatted)";
    if (static_cast<size_t>(length) < sizeof local)
        return std::string(local, length);
    std::string text(static_cast<size_t>(length) + 1, '\0');
    vsnprintf(text.data(), text.size(), format, args);
    text.resize(length);
    return text;
}

// Called with logMutex held. The line as written to its file; 0 or -1. A
// message too long for one line is cut, and says how much is missing.
int writeLine(const std::string& path, const char* when, uint32_t level, const char* source, uint32_t line,
              const std::string& message) {
    char head[160];
    int headLength = snprintf(head, sizeof head, "%s %s %.64s:%u ", when, levelName(level), source, line);
    if (headLength < 0)
        return -1;
    std::string text(head, static_cast<size_t>(headLength));
    size_t room = LINE_MAX_BYTES - text.size() - 1;
    if (message.size() <= room) {
        text += message;
    } else {
        char cut[64];
        int cutLength = snprintf(cut, sizeof cut, " [%zu more bytes cut]", message.size());
        room -= static_cast<size_t>(cutLength);
        snprintf(cut, sizeof cut, " [%zu more bytes cut]", message.size() - room);
        text.append(message, 0, room);
        text += cut;
    }
    text += '\n';
    return appendLine(path, text);
}

// One call site whose lines are being limited, and what its window has let
// through: in all, and of each text (at most REPEAT_SITE_LINES texts);
// lastText is the last line it held back.
struct Repeat {
    std::string path;
    uint32_t level;
    std::string source;
    uint32_t line;
    std::string lastText;
    uint64_t windowStart;
    uint32_t written;
    uint64_t suppressed;
    std::map<std::string, uint32_t> writtenByText;
};

// Deliberately never destroyed, as the open files.
std::map<std::string, Repeat>& repeats() {
    static auto* tracked = new std::map<std::string, Repeat>();
    return *tracked;
}

uint64_t lastSweep = 0;

// Called with logMutex held: the count of the repeats that were not written.
void writeRepeatCount(const Repeat& repeat, uint64_t now) {
    if (repeat.suppressed == 0)
        return;
    char when[40];
    formatTime(when, sizeof when);
    char count[96];
    snprintf(count, sizeof count,
             "Repeated %llu more times in the last %.1f s: ", static_cast<unsigned long long>(repeat.suppressed),
             (now - repeat.windowStart) / 1000.0);
    writeLine(repeat.path, when, repeat.level, repeat.source.c_str(), repeat.line, count + repeat.lastText);
}

// Called with logMutex held: writes the counts of the windows that are over
// (every window with all set) and forgets their lines.
void endRepeatWindows(uint64_t now, bool all) {
    auto& tracked = repeats();
    for (auto it = tracked.begin(); it != tracked.end();) {
        if (all || now - it->second.windowStart >= REPEAT_WINDOW_MS) {
            writeRepeatCount(it->second, now);
            it = tracked.erase(it);
        } else {
            ++it;
        }
    }
    lastSweep = now;
}

void flushRepeatsAtExit() { c_lflushrepeats(); }

// Called with logMutex held: the counts of the windows that are over, at most
// once every REPEAT_SWEEP_MS.
void sweepRepeatWindows(uint64_t now) {
    if (now - lastSweep >= REPEAT_SWEEP_MS)
        endRepeatWindows(now, false);
}

// Called with logMutex held: whether this line is written now, or only
// counted as a repeat of its call site within its window.
bool admitLine(const std::string& path, uint32_t level, const char* source, uint32_t line, const std::string& message) {
    if (level > C_LOG_WARNING)
        return true;
    uint64_t now = c_get_time();
    sweepRepeatWindows(now);
    auto& tracked = repeats();
    std::string key = path + '\n' + std::to_string(level) + '\n' + source + ':' + std::to_string(line);
    auto found = tracked.find(key);
    if (found != tracked.end() && now - found->second.windowStart >= REPEAT_WINDOW_MS) {
        writeRepeatCount(found->second, now);
        tracked.erase(found);
        found = tracked.end();
    }
    if (found == tracked.end()) {
        static bool exitFlushRegistered = atexit(flushRepeatsAtExit) == 0;
        (void)exitFlushRegistered;
        tracked.emplace(key, Repeat{path, level, source, line, std::string(), now, 1, 0, {{message, 1}}});
        return true;
    }
    Repeat& repeat = found->second;
    if (repeat.written < REPEAT_SITE_LINES) {
        uint32_t& ofText = repeat.writtenByText[message];
        if (ofText < REPEAT_BURST_LINES) {
            ofText++;
            repeat.written++;
            return true;
        }
    }
    repeat.suppressed++;
    repeat.lastText = message;
    return false;
}

} // namespace

extern "C" void c_lflushrepeats(void) {
    pthread_mutex_lock(&logMutex);
    try {
        endRepeatWindows(c_get_time(), true);
    } catch (...) {}
    pthread_mutex_unlock(&logMutex);
}

extern "C" void c_lsweeprepeats(void) {
    pthread_mutex_lock(&logMutex);
    try {
        sweepRepeatWindows(c_get_time());
    } catch (...) {}
    pthread_mutex_unlock(&logMutex);
}

extern "C" int c_lcheckrollover(char* fault, size_t size) {
    for (const RollSetting* setting : {&MAX_MB, &KEEP}) {
        uint64_t value = 0;
        if (readSetting(*setting, &value))
            continue;
        if (fault != NULL && size > 0)
            snprintf(fault, size, "%s takes a whole number from 1 to %llu (%s), not '%s'", setting->variable,
                     static_cast<unsigned long long>(setting->largest), setting->unit, getenv(setting->variable));
        return -1;
    }
    return 0;
}

extern "C" int c_lvprintf(const c_LogModule_t* module, uint32_t level, uint32_t line, const char* format,
                          va_list args) {
    if (module == NULL || module->logFile == NULL || format == NULL)
        return -1;
    if (level > threshold())
        return 0;
    try {
        std::string message = formatMessage(format, args);
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
            message.pop_back();
        std::string path = logPath(module->logFile);

        const char* source = module->sourceFile != NULL ? module->sourceFile : "?";
        int written = -1;
        pthread_mutex_lock(&logMutex);
        try {
            written = 0;
            if (admitLine(path, level, source, line, message)) {
                // Taken here, so that the lines of a file stay in the order of their times.
                char when[40];
                formatTime(when, sizeof when);
                written = writeLine(path, when, level, source, line, message);
            }
        } catch (...) {
            written = -1;
        }
        pthread_mutex_unlock(&logMutex);
        return written;
    } catch (...) {
        return -1;
    }
}

extern "C" void c_lprintf(const c_LogModule_t* module, uint32_t level, uint32_t line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    c_lvprintf(module, level, line, format, args);
    va_end(args);
}
