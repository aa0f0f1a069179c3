/*
 * Holds the fixed status texts and copies the chosen one into the exported UPDX_message buffer,
 * where each new text replaces the one before it.
 */
#include "flashpilot/messages.h"

#include <cstring>

#include "flashpilot/interface.h"

namespace flashpilot {

const char MSG_BIOS_SIZE[] = "Incorrect bios size in DMI.";
const char MSG_DRIVER[] = "Driver shell error.";
const char MSG_INTEGRITY[] = "Image integrity check failed.";
const char MSG_FILE_FORMAT[] = "The file format is not correct. Ensure that the filename extension is .CAP.";
const char MSG_SECURE_LOAD[] = "Failed to securely load BIOS.";
const char MSG_SECURITY[] = "Security verification failed.";
const char MSG_OUTDATED[] = "Image outdated. ";
const char MSG_UPDATE_DONE[] = "BIOS update successfully completed. ";
const char MSG_VALIDATION_DONE[] = "Image validation sucessfully completed. ";
const char MSG_READ_DONE[] = "Image read successfully completed.";

void SetMessage(const char* text) {
    std::size_t n = std::strlen(text);
    // At 128 or more characters only the first 127 are kept, which leaves room for the terminator.
    if (n >= UPDX_MESSAGE_SIZE) n = UPDX_MESSAGE_SIZE - 1;
    std::memcpy(UPDX_message, text, n);
    UPDX_message[n] = '\0';
}

}  // namespace flashpilot
