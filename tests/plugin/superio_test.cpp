// Super I/O configuration sequences, GPIO pins, the hardware-monitor bank and
// the FCH GPIO bank on the virtual board.
#include "board_fixture.h"
#include "devices/fch.h"
#include "devices/hwm.h"
#include "devices/superio.h"
#include "hw/driver.h"
#include "hw/superio.h"
#include "stream_matchers.h"
#include "trace_lines.h"

using namespace tweaklink;

namespace {

using ::testing::ElementsAre;

using Writes = std::vector<std::tuple<u8, u8, u8>>;

class SuperIoTest : public BoardTest {
protected:
    vboard::SuperIo& sio() { return *board().Get<vboard::SuperIo>(vboard::SuperIo::NAME); }
    vboard::HardwareMonitor& hwm() { return *board().Get<vboard::HardwareMonitor>(vboard::HardwareMonitor::NAME); }
    Writes SioWrites() {
        Writes out;
        for (auto& w : sio().Writes()) out.emplace_back(w.ldn, w.reg, w.value);
        return out;
    }
    std::vector<vboard::CallRecord> Traffic(u16 first, u16 last) { return PortTraffic(board().CallLog(), first, last); }
};

TEST_F(SuperIoTest, RegisterWriteIsOneWholeConfigurationSequence) {
    board().SetCallLog(true);
    SioWrite(0x0D, 0xE1, 0x5A);
    EXPECT_THAT(Traffic(0x2E, 0x2F),
                ElementsAre(PortWrite(0x2E, 0x87), PortWrite(0x2E, 0x87), PortWrite(0x2E, 0x07), PortWrite(0x2F, 0x0D),
                            PortWrite(0x2E, 0xE1), PortWrite(0x2F, 0x5A), PortWrite(0x2E, 0xAA)));
    EXPECT_EQ(sio().Reg(0x0D, 0xE1), 0x5A);
    EXPECT_FALSE(sio().InConfigMode());
    EXPECT_EQ(SioRead(0x0D, 0xE1), 0x5A);
}

TEST_F(SuperIoTest, SetAndClearBitsReadAndWriteWithoutReselecting) {
    board().SetCallLog(true);
    SioClearBits(0x07, 0x28, 0x10);
    EXPECT_THAT(Traffic(0x2E, 0x2F),
                ElementsAre(PortWrite(0x2E, 0x87), PortWrite(0x2E, 0x87), PortWrite(0x2E, 0x07), PortWrite(0x2F, 0x07),
                            PortWrite(0x2E, 0x28), PortRead(0x2F), PortWrite(0x2F, 0x00), PortWrite(0x2E, 0xAA)));
    EXPECT_EQ(sio().Reg(0x07, 0x28), 0x00);
    SioSetBits(0x07, 0x28, 0x11);
    EXPECT_EQ(sio().Reg(0x07, 0x28), 0x11);
}

// With the chip still closed, the data port reads 0xFF and the 0x01 is dropped.
TEST_F(SuperIoTest, ChipIgnoresAccessOutsideTheConfigurationMode) {
    PortWrite8(0x2E, 0x87);
    PortWrite8(0x2E, 0x30);  // a single key does not open it
    PortWrite8(0x2F, 0x01);
    EXPECT_EQ(PortRead8(0x2F), 0xFF);
    EXPECT_TRUE(SioWrites().empty());
}

// The tens digit of a pin is its group and the units digit its bit, so pin 61 has mask 0x02.
// Register 0x30 activates the group, 0xF4 holds the direction with 1 for input, and 0xF5 holds the
// level.
TEST_F(SuperIoTest, ConfigureOutputPin) {
    OemLib::ConfigSioGpio(61, 0, 1);  // group 6, bit 1
    EXPECT_EQ(sio().Reg(0x07, 0x30) & 0x01, 0x01);
    EXPECT_EQ(sio().Reg(0x07, 0xF4) & 0x02, 0x00);
    EXPECT_EQ(sio().Reg(0x07, 0xF5) & 0x02, 0x02);
    EXPECT_FALSE(sio().PinIsInput(61));
    EXPECT_TRUE(sio().PinLevel(61));
    EXPECT_TRUE(Traced("OemLib::ConfigSioGpio, Pin = 61, InOut = 0, Level = 1.\n"));
    for (auto& [ldn, reg, value] : SioWrites()) {
        EXPECT_EQ(ldn, 0x07);
        EXPECT_TRUE(reg == 0x30 || reg == 0xF4 || reg == 0xF5) << int(reg);
    }
    // Other bits of the direction register stay inputs.
    EXPECT_EQ(sio().Reg(0x07, 0xF4), 0xFD);
}

// Pin 12 is group 1, bit 2, hence mask 0x04 in direction register 0xF0. This group is activated by
// bit 0x80 of logical device 8. The level argument has no meaning for an input, so data register
// 0xF1 must not be written.
TEST_F(SuperIoTest, ConfigureInputPinLeavesTheDataRegister) {
    OemLib::ConfigSioGpio(12, 1, 0);
    EXPECT_EQ(sio().Reg(0x08, 0x30) & 0x80, 0x80);
    EXPECT_EQ(sio().Reg(0x08, 0xF0) & 0x04, 0x04);
    for (auto& [ldn, reg, value] : SioWrites()) EXPECT_NE(reg, 0xF1);
}

// 58, 8 and 19 have a units digit above 7, while 100 and 0x108 (264) give groups 10 and 26.
TEST_F(SuperIoTest, InvalidPinsAreRefused) {
    for (u32 pin : {58u, 8u, 19u, 100u, 0x108u}) {
        // Cleared for each pin, so the refusal found below belongs to this pin and not to an
        // earlier one.
        vboard::Current().ClearDebug();
        OemLib::ConfigSioGpio(pin, 0, 1);
        EXPECT_TRUE(Traced("Pin Number over 7 or Pin Group over 9.\n")) << pin;
        EXPECT_FALSE(OemLib::ReadSioGpioLevel(pin)) << pin;
    }
    EXPECT_TRUE(SioWrites().empty());
}

TEST_F(SuperIoTest, ReadLevelTouchesNeitherActivationNorDirection) {
    sio().SetPinInput(61, false);
    EXPECT_FALSE(OemLib::ReadSioGpioLevel(61));
    sio().SetPinInput(61, true);
    EXPECT_TRUE(OemLib::ReadSioGpioLevel(61));
    EXPECT_TRUE(Traced("OemLib::ReadSioGpioLevel, Pin = 61.\n"));
    EXPECT_TRUE(SioWrites().empty());
    // An output reads back as driven.
    OemLib::ConfigSioGpio(97, 0, 0);
    EXPECT_FALSE(OemLib::ReadSioGpioLevel(97));
    OemLib::ConfigSioGpio(97, 0, 1);
    EXPECT_TRUE(OemLib::ReadSioGpioLevel(97));
}

TEST_F(SuperIoTest, BankWriteKeepsTheHighNibble) {
    hwm().SetBankRegister(0x85);
    board().SetCallLog(true);
    HwmWrite(2, 0x1D, 0x10);
    EXPECT_THAT(Traffic(0x295, 0x296), ElementsAre(PortWrite(0x295, 0x4E), PortRead(0x296, 0x85), PortWrite(0x295, 0x4E),
                                                   PortWrite(0x296, 0x82), PortWrite(0x295, 0x1D), PortWrite(0x296, 0x10)));
    EXPECT_EQ(hwm().BankRegister(), 0x82);
    EXPECT_EQ(hwm().Reg(2, 0x1D), 0x10);
    EXPECT_EQ(hwm().Reg(5, 0x1D), 0x00);
    EXPECT_EQ(HwmRead(2, 0x1D), 0x10);
    EXPECT_EQ(hwm().Bank(), 2);  // stays selected
}

// -5 is the two's complement byte 0xFB, the fan count 1500 is split high byte first as 5 * 256 +
// 220, and 1200 in steps of 8 reads 150.
TEST_F(SuperIoTest, SensorWindowShowsSettableReadings) {
    hwm().SetTemperature(0x71, -5);
    hwm().SetFanCount(0x3C, 1500);
    hwm().SetVoltage(0x00, 1200, 8);
    EXPECT_EQ(PortRead8(0x0A71), 0xFB);
    EXPECT_EQ(PortRead8(0x0A3C) * 256 + PortRead8(0x0A3D), 1500);
    EXPECT_EQ(PortRead8(0x0A00), 150);
}

// Registers are four bytes apart, but pin 256 does not follow pin 255: 255 is read at 0xFED818FC
// and 256 at 0xFED81600.
TEST_F(SuperIoTest, FchGpioRegistersPerPin) {
    auto& fch = *board().Get<vboard::Fch>(vboard::Fch::NAME);
    fch.SetReg(0xFED81600, 0x00C40000);
    fch.SetReg(0xFED818FC, 0x00000044);
    board().SetCallLog(true);
    EXPECT_EQ(FchGpioRead(256), 0x00C40000u);
    EXPECT_EQ(FchGpioRead(255), 0x00000044u);
    auto maps = Calls("map");
    ASSERT_EQ(maps.size(), 2u);
    // The mapping starts at the page boundary below the register, and each read makes one mapping
    // of its own.
    EXPECT_EQ(maps[0].address, 0xFED81000u);
    // A start value that is neither level shows that the call really stored its answer. The
    // register is nonzero here, yet the level is 0, so the answer is not simply whether the word
    // is nonzero.
    u32 level = 7;
    GpioRead(GPIO_KIND_FCH, 256, &level);
    EXPECT_EQ(level, 0u);
    fch.SetGpioLevel(256, true);
    GpioRead(GPIO_KIND_FCH, 256, &level);
    EXPECT_EQ(level, 1u);
}

TEST_F(SuperIoTest, GpioReadDispatchesByKind) {
    sio().SetPinInput(61, false);
    u32 level = 7;
    GpioRead(GPIO_KIND_SIO, 0x13D, &level);  // pin AND 0xFF = 61
    EXPECT_EQ(level, 0u);
    sio().SetPinInput(61, true);
    GpioRead(GPIO_KIND_SIO, 61, &level);
    EXPECT_EQ(level, 1u);
    // An unknown kind must leave the caller's variable alone, so the 7 has to survive.
    level = 7;
    GpioRead(2, 61, &level);
    EXPECT_EQ(level, 7u);
}

// A failed mapping gives the same answer as a register that holds zero; the caller cannot tell
// them apart.
TEST_F(SuperIoTest, UnreadableFchGpioAnswersZero) {
    board().MutableFaults()["memory.mapFails"] = true;
    EXPECT_EQ(FchGpioRead(10), 0u);
}

}  // namespace
