/*
 * Differentiated system description of the virtual board.
 *
 * The four named constants come first: the tool finds each by searching the
 * table for its name and reading the 32-bit value after the prefix byte, so
 * the first occurrence of each name must be its definition, and every value
 * must be a DWordConst (a value that fits 16 bits would be encoded shorter).
 * The values are the addresses of firmware_map.h; the board checks at start
 * that they agree.
 */
DefinitionBlock ("dsdt.aml", "DSDT", 2, "VBOARD", "VBRD0001", 0x00000001)
{
    Name (RAMB, 0x7F000000)   // variable request region (64 KiB)
    Name (AAKP, 0x7F010000)   // access-token region
    Name (ASFH, 0x7F011000)   // flash mailbox record
    Name (ANVM, 0x7F011100)   // variable mailbox record

    Scope (\_SB)
    {
        Device (PCI0)
        {
            Name (_HID, EisaId ("PNP0A08"))
            Name (_CID, EisaId ("PNP0A03"))
            Name (_UID, Zero)

            Device (LPCB)
            {
                Name (_ADR, 0x00140003)

                // First embedded controller: data 0x62, status/command 0x66.
                Device (EC0)
                {
                    Name (_HID, EisaId ("PNP0C09"))
                    Name (_UID, One)
                    Name (_GPE, 0x03)
                    Name (_CRS, ResourceTemplate ()
                    {
                        IO (Decode16, 0x0062, 0x0062, 0x00, 0x01)
                        IO (Decode16, 0x0066, 0x0066, 0x00, 0x01)
                    })
                    OperationRegion (ECOR, EmbeddedControl, Zero, 0x0100)
                    Field (ECOR, ByteAcc, Lock, Preserve)
                    {
                        Offset (0xFF),
                        BANK, 8
                    }
                    Method (_STA, 0, NotSerialized)
                    {
                        Return (0x0F)
                    }
                }

                // Second embedded controller: data 0x68, status/command 0x6C.
                Device (EC1)
                {
                    Name (_HID, EisaId ("PNP0C09"))
                    Name (_UID, 0x02)
                    Name (_CRS, ResourceTemplate ()
                    {
                        IO (Decode16, 0x0068, 0x0068, 0x00, 0x01)
                        IO (Decode16, 0x006C, 0x006C, 0x00, 0x01)
                    })
                    Method (_STA, 0, NotSerialized)
                    {
                        Return (0x0F)
                    }
                }

                // Real-time clock and its CMOS, both banks.
                Device (RTC)
                {
                    Name (_HID, EisaId ("PNP0B00"))
                    Name (_CRS, ResourceTemplate ()
                    {
                        IO (Decode16, 0x0070, 0x0070, 0x01, 0x04)
                    })
                }
            }
        }
    }
}
