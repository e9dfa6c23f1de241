// The data folder that names the open board.
#include "SRV_BoardIdentity.h"

#include <cstdio>

#include "SRV_Log.h"

// Writes the model name, an underscore and the serial number, so serial 42 ends in "_42". The
// function returns false if snprintf fails or truncates, since snprintf returns the length the
// full text would need.
bool SRV_FormatDataPath(const c_BoardDescriptor_t* descriptor, char dataPath[SRV_FOLDER_SIZE]) {
    int written = std::snprintf(dataPath, SRV_FOLDER_SIZE, "%.*s_%u", SRV_DESCRIPTOR_TEXT(descriptor->ModelName),
                                descriptor->SerialNumber);
    return written >= 0 && written < SRV_FOLDER_SIZE;
}

SRVStatus_t SRV_GetBoardDataPath(const SRVBoard_t* board, char dataPath[SRV_FOLDER_SIZE]) {
    // A null argument, a board not marked open and a digitizer not reported open all get the same
    // resource error before the descriptor is used.
    if (board == NULL || dataPath == NULL || !board->open || !c_isDgtzOpened(&board->digitizer)) {
        SRV_LOG(SRVLog::Common, C_LOG_ERROR, "NULL or invalid digitizer pointer. Can't get board data path");
        return SRV_ERR_RESOURCE;
    }
    if (!SRV_FormatDataPath(&board->digitizer.descriptor, dataPath)) {
        SRV_BOARD_LOG(SRVLog::Common, &board->digitizer, C_LOG_ERROR,
                      "Can't get board data path because of snprintf error.");
        return SRV_ERR_GENERIC;
    }
    return SRV_SUCCESS;
}
