// The server's own code run inside a test program: its folder (logs in
// "logs", working folder "work"; see inProcessServerFolder), its log files,
// and its global record with the default board open as the start-up leaves
// it. A program that includes this links MorvaneServerCore and builds
// MorvaneServer.cpp without its main.
#pragma once

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "MorvaneServer.h"
#include "SRV_BoardLifecycle.h"
#include "SRV_Globals.h"
#include "ServerTestSupport.h"

namespace srvtest {

inline std::string inProcessLog(const char* file) { return readFile(inProcessServerFolder() / "logs" / file); }

// The server's globals, its working folder with its "Run" folder as the
// current folder, and the board of no connection parameters (the default
// simulated board) opened with its board thread.
inline void openInProcessBoard() {
    ASSERT_EQ(SRV_InitGlobals(), 0);
    fs::create_directories(inProcessServerFolder() / "work" / "Run");
    ASSERT_EQ(chdir((inProcessServerFolder() / "work").c_str()), 0);
    SRVConnParams_t params{};
    ASSERT_EQ(SRV_AddBoard(&params, nullptr), 0) << inProcessLog("SRV_CommonLog.txt");
}

} // namespace srvtest
