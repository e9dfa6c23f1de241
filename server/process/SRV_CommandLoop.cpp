// The command loop: the loop that serves the current client's requests one
// at a time (receive, dispatch, reply).
#include "SRV_CommandLoop.h"

#include <poll.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>

#include "SRV_AcquisitionControl.h"
#include "SRV_CommandTable.h"
#include "SRV_Log.h"
#include "SRV_RunFailures.h"

// The command loop waits for a client and for its request in slices of this
// length, so that it keeps looking at the current client.
static const uint32_t LOOP_SLICE_MS = 100;
// How often the loop looks whether the client has acknowledged a reply.
static const int ACKNOWLEDGEMENT_SLICE_MS = 2;

// ------------------------------------------------------------ command loop

// Waits until the client's socket has data: true when a request can be read.
static bool waitForRequest(c_socket_t* client) {
    struct pollfd request;
    request.fd = c_socket_fd(client);
    request.events = POLLIN;
    request.revents = 0;
    int ready = poll(&request, 1, static_cast<int>(LOOP_SLICE_MS));
    if (ready == 0)
        return false;
    if (ready < 0) {
        if (errno != EINTR)
            SRV_LOG(SRVLog::MorvaneServer, C_LOG_ERROR, "'select' ERROR. Will wait for a new connection.");
        return false;
    }
    if ((request.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        SRV_LOG(SRVLog::MorvaneServer, C_LOG_WARNING, "select() returned but readmask is not set.");
        return false;
    }
    return true;
}

// Whether the client's host has acknowledged every byte sent to it. A send
// that succeeds has only handed the bytes to the system: a client that reset
// or closed its connection before they came answers them with a reset
// instead of an acknowledgement, which ends the wait. Waits at most the send
// time-out; false when it runs out.
static bool clientAcknowledged(c_socket_t* client) {
    const int fd = c_socket_fd(client);
    const uint64_t deadline = c_get_time() + SRV_CLIENT_SEND_TIMEOUT_MS;
    for (;;) {
        int unacknowledged = 0; // bytes sent that the client's host has not acknowledged
        if (ioctl(fd, TIOCOUTQ, &unacknowledged) != 0)
            return false;
        if (unacknowledged == 0)
            return true;
        struct pollfd connection = {fd, 0, 0}; // errors and hang-ups only
        int ready = poll(&connection, 1, ACKNOWLEDGEMENT_SLICE_MS);
        if (ready > 0 && (connection.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
            return false;
        if (c_get_time() >= deadline)
            return false;
    }
}

// Sends the whole reply: true when it reached the client. A reply that
// carries a failure of a run (awaitAcknowledgement) reached it only once the
// client's host has acknowledged all of it, so that a client that went away
// meanwhile leaves the failure kept. A reply cut short leaves the client no
// way to find the next one: the client is dropped, and the requests it sent
// meanwhile are not served.
static bool sendReply(SRVConnection_t* connection, c_socket_t* client, const void* reply, uint32_t size,
                      bool awaitAcknowledgement) {
    if (c_send(client, reply, size) < static_cast<int64_t>(size)) {
        SRV_LOG(SRVLog::MorvaneServer, C_LOG_ERROR, "c_send() failed.");
        SRV_HandleClientDisconnection(client, connection);
        return false;
    }
    return !awaitAcknowledgement || clientAcknowledged(client);
}

bool SRV_ServeRequest(SRVConnection_t* connection, c_socket_t* client, SRVBoard_t* board,
                      char databasePath[SRV_PATH_SIZE]) {
    uint16_t command = 0;
    uint32_t payloadSize = 0;
    // A failed receive is the NULL payload; the code may be anything, 0xFFFF
    // included, and an unknown one is answered like every other.
    void* payload = c_recv_packet(client, &command, &payloadSize);
    if (payload == NULL) {
        SRV_LOG(SRVLog::MorvaneServer, C_LOG_WARNING, "Error receiving packet.");
        SRV_HandleClientDisconnection(client, connection);
        return false;
    }
    SRV_LOG(SRVLog::MorvaneServer, C_LOG_INFO, "Received command %hu.", command);

    SRVStatus_t status = SRV_ERR_INVALID_COMMAND;
    uint32_t replySize = 0;
    void* reply = NULL;
    const SRVCommandEntry_t* entry = SRV_FindCommand(command);
    if (entry == NULL) {
        SRV_LOG(SRVLog::MorvaneServer, C_LOG_WARNING, "Unsupported command %hu.", command);
    } else {
        // No handler runs on a closed board record: its locks are gone.
        status = SRV_CheckBoardOpen(board, entry);
        if (status == SRV_SUCCESS)
            reply = SRV_RunCommand(entry, board, payload, payloadSize, databasePath, &replySize, &status);
    }
    if (reply == NULL)
        reply = SRV_BuildStatusReply(command, status, &replySize);
    const bool replied = reply != NULL;
    bool delivered = false;
    if (replied) {
        if (status != SRV_SUCCESS)
            SRV_LogServerError(status);
        delivered = sendReply(connection, client, reply, replySize, SRV_ReplyCarriesRunFailure(&board->runFailures));
        c_free(reply);
    }
    // A failure of a run that the reply carries is told only if it got there.
    SRV_SettleRepliedFailure(board, command, delivered);
    c_free(payload);
    return replied && command == SRV_CMD_QUIT && status == SRV_SUCCESS;
}

// Set once by SRV_EndCommandLoop, from another thread.
static uint8_t endRequested = 0;

void SRV_EndCommandLoop(void) { __atomic_store_n(&endRequested, 1, __ATOMIC_SEQ_CST); }

void SRV_RunCommandLoop(SRVConnection_t* connection, SRVBoard_t* board, char databasePath[SRV_PATH_SIZE]) {
    bool quit = false;
    while (!quit && __atomic_load_n(&endRequested, __ATOMIC_SEQ_CST) == 0) {
        // The loop wakes at least every slice: the log's repeat counts whose
        // window is over are written from here, also while the server idles.
        c_lsweeprepeats();
        c_socket_t* client = SRV_AcquireClient(connection, LOOP_SLICE_MS);
        if (client == NULL)
            continue;
        // A client replaced while the loop waited is not read any more.
        if (waitForRequest(client) && SRV_IsCurrentClient(connection, client))
            quit = SRV_ServeRequest(connection, client, board, databasePath);
        SRV_ReleaseClient(connection, client);
    }
}
