// The FCH's two SMBus host controllers (memory-module PMICs and a voltage
// regulator sit behind them), driven directly through their I/O registers.
#pragma once

#include "seam/platform.h"

namespace tweaklink {

constexpr u16 SMBUS_BASE_0 = 0x0B00;
constexpr u16 SMBUS_BASE_1 = 0x0B20;

constexpr u8 SMBUS_HOST_STATUS = 0x00;
constexpr u8 SMBUS_SLAVE_STATUS = 0x01;
constexpr u8 SMBUS_CONTROL = 0x02;
constexpr u8 SMBUS_HOST_COMMAND = 0x03;
constexpr u8 SMBUS_ADDRESS = 0x04;
constexpr u8 SMBUS_DATA0 = 0x05;
constexpr u8 SMBUS_DATA1 = 0x06;
constexpr u8 SMBUS_BLOCK_DATA = 0x07;
constexpr u8 SMBUS_SEMAPHORE = 0x08;
constexpr u8 SMBUS_AUX_CONTROL = 0x0D;

constexpr u8 SMBUS_STATUS_BUSY = 0x01;
constexpr u8 SMBUS_STATUS_DONE = 0x02;
constexpr u8 SMBUS_STATUS_ERRORS = 0x1C;
constexpr u8 SMBUS_SEMAPHORE_CLAIM = 0x10;
constexpr u8 SMBUS_SEMAPHORE_RELEASE = 0x20;
constexpr u8 SMBUS_CONTROL_START = 0x40;
constexpr u8 SMBUS_CONTROL_PEC = 0xA0;
constexpr u8 SMBUS_CONTROL_KILL = 0x02;

// Protocol bytes (control bits 4-2).
constexpr u8 SMBUS_PROTOCOL_BYTE = 0x04;
constexpr u8 SMBUS_PROTOCOL_BYTE_DATA = 0x08;
constexpr u8 SMBUS_PROTOCOL_WORD_DATA = 0x0C;
constexpr u8 SMBUS_PROTOCOL_BLOCK = 0x14;

constexpr u16 IO_DELAY_PORT = 0xED;

// FCH pin-multiplexing registers switched around transfers on controller 1.
constexpr u32 FCH_SMBUS1_PAD_A = 0xFED802A8;    // bits 27-26
constexpr u32 FCH_SMBUS1_PAD_B = 0xFED80300;    // bit 16
constexpr u16 SMBUS1_PIN_PORT_A = 0x0B29;
constexpr u16 SMBUS1_PIN_PORT_B = 0x0B35;

// Transfer kinds of SmbusTransfer.
constexpr u32 SMBUS_READ_BYTE_DATA = 4;
constexpr u32 SMBUS_WRITE_BYTE_DATA = 5;
constexpr u32 SMBUS_READ_WORD_DATA = 6;
constexpr u32 SMBUS_WRITE_WORD_DATA = 7;

constexpr u32 SMBUS_MAX_BLOCK = 32;

// I/O base of a controller (0 or 1; any other number selects controller 0).
u16 SmbusBase(u32 controller);

// One complete host transfer at I/O base `base`: address byte `address`
// (bit 0 set for a read), command, protocol byte, packet error checking and
// `count` data bytes in `data`. Answers 0, EFI_DEVICE_ERROR or
// EFI_INVALID_PARAMETER (count 0); counts above 32 are cut to 32.
u32 SmbusHostTransfer(u16 base, u8 address, u8 command, u8 protocol, bool pec, u32 count, u8* data);

// (result AND 0xFFFFFF00) OR data byte: negative when the read failed.
u32 SmbusReadByte(u32 controller, u8 address, u8 command);
u32 SmbusWriteByte(u32 controller, u8 address, u8 command, u8 byte);
// Kinds 4..7 with 1 (byte) or 2 (word) data bytes; other kinds answer
// EFI_INVALID_PARAMETER.
u32 SmbusTransfer(u32 controller, u8 address, u32 kind, u8 command, u8* data);

}  // namespace tweaklink
