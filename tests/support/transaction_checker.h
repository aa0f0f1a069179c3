// Watches the port traffic of several host threads and counts the places where
// one thread's device transaction was broken into by another's:
//  - an embedded-controller mailbox transaction (command byte, register byte,
//    data byte) with a port access of another thread in the middle;
//  - a register access of one thread while another has a bank other than 0
//    selected on the same controller (EC register 0xFF);
//  - a Super I/O configuration sequence (entry key to exit key on 0x2E) or a
//    hardware-monitor index/data pair (0x295, 0x296) with another thread's
//    access to the same ports in between.
#pragma once

#include <mutex>
#include <optional>
#include <thread>

#include "machine/machine.h"

class TransactionChecker {
public:
    struct Counts {
        int ecInterleaved = 0;
        int ecBankInterleaved = 0;
        int superIoInterleaved = 0;
        int hwmInterleaved = 0;
        int ecTransactions = 0;
    };

    explicit TransactionChecker(vboard::Machine& machine) {
        machine.AddPortObserver([this](vboard::u16 port, vboard::u32 value, vboard::u8, bool write) {
            std::lock_guard<std::mutex> guard(lock_);
            Observe(port, static_cast<vboard::u8>(value), write);
        });
    }

    Counts counts() {
        std::lock_guard<std::mutex> guard(lock_);
        return counts_;
    }

private:
    struct Ec {
        vboard::u16 data = 0, command = 0;
        std::optional<std::thread::id> owner = std::nullopt;   // thread inside a transaction
        int bytesLeft = 0;                       // data-port bytes still to come
        bool reading = false;
        int registerByte = -1;
        std::optional<std::thread::id> bankOwner = std::nullopt;
    };

    void Observe(vboard::u16 port, vboard::u8 value, bool write) {
        auto self = std::this_thread::get_id();
        for (Ec& ec : ecs_) {
            if (port != ec.data && port != ec.command) continue;
            if (ec.owner && *ec.owner != self) ++counts_.ecInterleaved;
            if (write && port == ec.command && (value == 0x90 || value == 0x91)) {
                if (ec.bankOwner && *ec.bankOwner != self) ++counts_.ecBankInterleaved;
                ++counts_.ecTransactions;
                ec.owner = self;
                ec.reading = value == 0x90;
                ec.bytesLeft = 2;
                ec.registerByte = -1;
            } else if (port == ec.data && ec.owner == self && ec.bytesLeft > 0) {
                bool dataByte = ec.reading ? (!write && ec.registerByte >= 0) : write;
                if (write && ec.registerByte < 0) {
                    ec.registerByte = value;
                    --ec.bytesLeft;
                } else if (dataByte) {
                    if (!ec.reading && ec.registerByte == 0xFF) {
                        if (value != 0)
                            ec.bankOwner = self;
                        else
                            ec.bankOwner.reset();
                    }
                    --ec.bytesLeft;
                }
                if (ec.bytesLeft == 0) ec.owner.reset();
            }
            return;
        }
        if (port == 0x2E || port == 0x2F) {
            if (superIoOwner_ && *superIoOwner_ != self) ++counts_.superIoInterleaved;
            if (write && port == 0x2E && value == 0x87) superIoOwner_ = self;
            if (write && port == 0x2E && value == 0xAA) superIoOwner_.reset();
            return;
        }
        if (port == 0x295 || port == 0x296) {
            if (hwmOwner_ && *hwmOwner_ != self) ++counts_.hwmInterleaved;
            if (write && port == 0x295)
                hwmOwner_ = self;
            else
                hwmOwner_.reset();
        }
    }

    std::mutex lock_;
    Counts counts_;
    Ec ecs_[2] = {{0x62, 0x66}, {0x68, 0x6C}};
    std::optional<std::thread::id> superIoOwner_, hwmOwner_;
};
