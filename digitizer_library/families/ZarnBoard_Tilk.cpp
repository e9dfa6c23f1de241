/*
 * ZarnBoard_Tilk: setup of the Tilk family (its decoder is in
 * ZarnBoard_Tilk_Decode.cpp).
 */
#include "ZarnBoard_Tilk.h"

#include "DravikLog.h"
#include "ZarnFamilySupport.h"

int TILK_InitBoard(c_Digitizer_t* d) {
    if (d == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    int code = GENERIC_ReadMemorySize(ZarnLogModule(DravikLog::Tilk), d, &GENERIC_kMemoryCodes130To135);
    return code == 0 ? GENERIC_InitChannelDescriptor(ZarnLogModule(DravikLog::Tilk), d, 128) : code;
}
