// Embedded-controller mailboxes. The board has two controllers behind the
// ACPI-style port pairs 0x62/0x66 and 0x68/0x6C. Register 0xFF of each selects
// the bank of the registers that follow; users select a bank, do their
// accesses and select bank 0 again. The operations take no lock: callers
// bracket whole sequences with the ACPI global lock (hw/acpi.h).
#pragma once

#include "seam/platform.h"

constexpr u16 EC1_DATA_PORT = 0x62;
constexpr u16 EC1_COMMAND_PORT = 0x66;
constexpr u16 EC2_DATA_PORT = 0x68;
constexpr u16 EC2_COMMAND_PORT = 0x6C;

constexpr u8 EC_COMMAND_READ = 0x90;
constexpr u8 EC_COMMAND_WRITE = 0x91;
constexpr u8 EC_BANK_REGISTER = 0xFF;

// Status byte of the command port.
constexpr u8 EC_STATUS_OBF = 0x01;   // a byte waits in the data port
constexpr u8 EC_STATUS_IBF = 0x02;   // the controller has not taken the last byte
constexpr u8 EC_STATUS_BUSY = 0x04;  // treated like IBF

constexpr u32 EC_TIMEOUT_MS = 4000;

// A wait that times out does not stop a transaction; a read always answers
// the byte the data port holds.
u8 EcRead(u8 reg);
void EcWrite(u8 reg, u8 value);
u8 Ec2Read(u8 reg);
void Ec2Write(u8 reg, u8 value);
