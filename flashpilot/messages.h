// The status texts of UPDX_message. A stage writes its text when it begins; the
// text stays as that stage's report when it fails, and the success texts
// overwrite it.
#pragma once

namespace flashpilot {

extern const char MSG_BIOS_SIZE[];          // UPDX_get_bios_image entered
extern const char MSG_DRIVER[];             // flash access being set up
extern const char MSG_INTEGRITY[];          // capsule stage begins
extern const char MSG_FILE_FORMAT[];        // capsule header wrong
extern const char MSG_SECURE_LOAD[];        // capsule size wrong or secure load refused
extern const char MSG_SECURITY[];           // rollback or method refused
extern const char MSG_OUTDATED[];           // writing stage begins
extern const char MSG_UPDATE_DONE[];        // writing stage ends (also when validating)
extern const char MSG_VALIDATION_DONE[];    // UPDX_check_bios_image succeeded
extern const char MSG_READ_DONE[];          // UPDX_get_bios_image succeeded

// Copies a whole text with its terminator into UPDX_message (cut to its size).
void SetMessage(const char* text);

}  // namespace flashpilot
