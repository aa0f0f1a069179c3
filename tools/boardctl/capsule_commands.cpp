// Capsule files for the board: building them and installing their image into
// the board's flash chip (as a programmer would, bypassing the firmware).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "boardctl/command.h"
#include "common/cli.h"
#include "firmware/capsule_signature.h"
#include "firmware/flash_services.h"
#include "machine/file_read.h"
#include "testdata/capsule_builder.h"

namespace {

namespace cap = vboard::capsule;

// Holds the command line of "capsule build" as typed until PlanOf checks it. An empty model,
// customer, tag, date or bsa means the option was not given and the plan keeps its own default.
// The numbers stay wider than their capsule fields, so that a too large value can be refused
// before it is narrowed.
struct BuildOptions {
    std::string out;
    std::string version = "10.68";
    std::string model, customer, tag, date;
    unsigned hwver = 8;
    std::string bsa;
    bool noBsa = false;
    std::vector<std::string> sicf;
    bool noOvmf = false;
    // Offset and header size share one constant, so by default the image starts right behind the
    // header. With the defaults named in the help texts, 0x2001000 - 0x1000 = 0x2000000 bytes,
    // which is the 32 MB of the flash image.
    unsigned imageOffset = cap::CAPSULE_HEADER_SIZE;
    unsigned headerSize = cap::CAPSULE_HEADER_SIZE;
    unsigned imageSize = cap::CAPSULE_SIZE;
    bool badGuid = false;
    bool rawImage = false;
    std::string keyFile;
    bool unsignedCapsule = false;
};

// Neither form adds a terminator. "hex:00ff" gives two bytes, while "HEX:00" gives its six
// characters, because the prefix counts only in lower case and at the very start. Empty text gives
// no bytes.
std::vector<cap::u8> ParseData(const std::string& text) {
    // "hex:00ff.." gives bytes, anything else is taken as ASCII text.
    if (text.rfind("hex:", 0) == 0) {
        return cli::ParseHex(text.substr(4));
    }
    return std::vector<cap::u8>(text.begin(), text.end());
}

// The options are bound to this object by address in Setup and read later by the callback, so it
// has to outlive Setup. SignIfAsked reads it directly; PlanOf gets it as a parameter that hides
// this name.
BuildOptions o;

// Turns the options into a plan and throws on the first value that does not fit. It runs before
// anything is built or written, so a refused option leaves an existing output file as it was.
cap::CapsulePlan PlanOf(const BuildOptions& o) {
    cap::CapsulePlan plan;
    cap::ImagePlan& image = plan.image;
    unsigned major = 0, minor = 0;
    char extra = 0;
    // The trailing %c detects leftovers: "10.68" converts two items and passes, "10.68a" converts
    // three and "10" only one, so both are refused. The 255 limits make the narrowing to bytes
    // below lossless.
    if (std::sscanf(o.version.c_str(), "%u.%u%c", &major, &minor, &extra) != 2 || major > 255 || minor > 255)
        throw std::runtime_error("version is MAJOR.MINOR with numbers up to 255: " + o.version);
    image.major = cap::u8(major);
    image.minor = cap::u8(minor);
    if (o.hwver > 255) throw std::runtime_error("hardware version is a byte");
    image.hwVersion = cap::u8(o.hwver);
    // The longest accepted text is one character shorter than the field size; the customer follows
    // the same rule.
    if (o.model.size() >= cap::BOOTEFI_MODEL_SIZE)
        throw cli::UserError("a model identifier is at most " + std::to_string(cap::BOOTEFI_MODEL_SIZE - 1) + " characters");
    if (o.customer.size() >= cap::BOOTEFI_CUSTOMER_SIZE)
        throw cli::UserError("a customer is at most " + std::to_string(cap::BOOTEFI_CUSTOMER_SIZE - 1) + " characters");
    if (!o.model.empty()) image.model = o.model;
    if (!o.customer.empty()) image.customer = o.customer;
    if (!o.tag.empty()) {
        if (o.tag.size() != 5)
            throw cli::UserError("a board tag is five characters (K7291): \"" + o.tag + "\" has " +
                                 std::to_string(o.tag.size()));
        image.tag = o.tag;
    }
    if (!o.date.empty()) image.date = o.date;
    image.withBsa = !o.noBsa;
    if (!o.bsa.empty()) image.bsa = ParseData(o.bsa);
    if (!o.sicf.empty()) {
        // Any --sicf replaces the default records as a whole. "none" adds no record, so "--sicf
        // none" alone gives an empty list, and next to real records it is simply skipped.
        image.defaultSicf = false;
        for (const auto& r : o.sicf) {
            if (r == "none") continue;
            auto eq = r.find('=');
            if (eq == std::string::npos) throw std::runtime_error("a record is TAG=DATA: " + r);
            // The split is at the first '=', so the data may contain more of them: "TAG=a=b" has
            // the data "a=b". The data also accepts the hex: form.
            image.sicf.push_back({cap::TagFromText(r.substr(0, eq)), ParseData(r.substr(eq + 1))});
        }
    }
    image.useOvmf = !o.noOvmf;
    // This has to come before the cast, which would turn 0x10000 into 0. Header size and image
    // size go into the plan as given, without a comparison with the real sizes.
    if (o.imageOffset > 0xFFFF) throw std::runtime_error("the image offset is a 16-bit field");
    plan.imageOffset = cap::u16(o.imageOffset);
    plan.headerSize = o.headerSize;
    plan.imageSize = o.imageSize;
    plan.goodGuid = !o.badGuid;
    return plan;
}

void WriteFile(const std::string& path, const std::vector<cap::u8>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// A capsule, a flash image or a key: none is larger than a capsule.
std::vector<cap::u8> ReadFile(const std::string& path) {
    return vboard::ReadRegularFile(path, cap::CAPSULE_SIZE, "a capsule", vboard::FileOrigin::USER);
}

// Signs a capsule with --key FILE, else with the board's own key; the key is
// never printed. Answers how the capsule was signed, for the summary line.
std::string SignIfAsked(std::vector<cap::u8>& data) {
    // A bare image has no capsule header to sign. This return comes first, so with --raw the key
    // options are not looked at.
    if (o.rawImage) return "";
    if (o.unsignedCapsule) {
        if (!o.keyFile.empty()) throw cli::UserError("--key and --unsigned exclude each other");
        return ", not signed";
    }
    cap::SigningKey key;
    std::string by;
    if (!o.keyFile.empty()) {
        key = cap::SigningKeyFromSecret(ReadFile(o.keyFile));
        by = ", signed with " + o.keyFile;
    } else {
        // The board is opened here only when its own key is wanted. Without a key file, a missing
        // key or a build that cannot sign is no error: the capsule is still written and the
        // summary line tells why it is unsigned.
        auto* services = boardctl::OpenBoard().Get<vboard::FlashServices>("flash_services");
        if (!services || !services->HasSigningKey()) return ", not signed (this board holds no key)";
        if (!cap::SigningAvailable()) return ", not signed (this build cannot sign; use the 64-bit boardctl)";
        key = services->SigningKey();
        by = ", signed with the board's key";
    }
    // With --key the user asked for a signature, so a build that cannot sign stops here instead of
    // writing an unsigned capsule. On the path with the board's key this was already checked.
    if (!cap::SigningAvailable()) throw cli::UserError("this build cannot sign capsules; use the 64-bit boardctl");
    // SignCapsule works on the caller's buffer, so the callback must write the file after this
    // call. The default image offset of 4096 is exactly 0x1000 and therefore just leaves room.
    if (!cap::SignCapsule(data, key)) return ", not signed (its header has no room: image offset below 0x1000)";
    return by;
}

void Setup(CLI::App& app) {
    auto* capsule = app.add_subcommand("capsule", "build capsule files and install flash images");
    capsule->require_subcommand(1);

    auto* build = capsule->add_subcommand("build", "write a capsule file (or a bare flash image) for the board");
    build->add_option("out", o.out, "output file")->required();
    build->add_option("--version", o.version, "firmware version MAJOR.MINOR (default 10.68)");
    build->add_option("--model", o.model, "model identifier of the identity header");
    build->add_option("--customer", o.customer, "customer of the identity header");
    build->add_option("--tag", o.tag, "board tag (five characters)");
    build->add_option("--hwver", o.hwver, "hardware-compatibility version (default 8)");
    build->add_option("--date", o.date, "build date of the identity header");
    build->add_option("--bsa", o.bsa, "data of the BSA_ block (text, or hex:..)");
    build->add_flag("--no-bsa", o.noBsa, "leave the BSA_ block out");
    build->add_option("--sicf", o.sicf, "configuration record TAG=DATA (repeatable; 'none' for an empty store)");
    build->add_flag("--no-ovmf", o.noOvmf, "generate every volume instead of using the OVMF volumes");
    build->add_option("--image-offset", o.imageOffset, "capsule field: image offset (default 4096)");
    build->add_option("--header-size", o.headerSize, "capsule field: header size (default 4096)");
    build->add_option("--image-size", o.imageSize, "capsule field: capsule image size (default 0x2001000)");
    build->add_flag("--bad-guid", o.badGuid, "write a capsule GUID the board does not know");
    build->add_flag("--raw", o.rawImage, "write the bare 32 MB flash image instead of a capsule");
    build->add_option("--key", o.keyFile, "sign with this key file (from capsule keygen) instead of the board's own key");
    build->add_flag("--unsigned", o.unsignedCapsule, "write no signature");
    // The parser has filled the options when a callback runs. The order is check, build, sign,
    // write, and the file gets the signed bytes.
    build->callback([] {
        cap::CapsulePlan plan = PlanOf(o);
        std::vector<cap::u8> data = o.rawImage ? cap::BuildImage(plan.image) : cap::BuildCapsule(plan);
        std::string signedWith = SignIfAsked(data);
        WriteFile(o.out, data);
        std::printf("%s: %s of version %u.%u, %zu bytes%s%s\n", o.out.c_str(), o.rawImage ? "flash image" : "capsule",
                    plan.image.major, plan.image.minor, data.size(),
                    plan.image.useOvmf && cap::OvmfAvailable() ? "" : " (generated volumes only)", signedWith.c_str());
    });

    static std::string keyOut;
    auto* keygen = capsule->add_subcommand("keygen", "write a new signing key (owner-only file) for capsule build --key");
    keygen->add_option("out", keyOut, "key file to create (it must not exist)")->required();
    keygen->callback([] {
        cap::SigningKey key = cap::GenerateSigningKey();
        // O_EXCL makes an existing file an error, so an earlier key is not overwritten. The mode
        // is given at creation, so the file is never open to others, not even before the key is in
        // it.
        int fd = ::open(keyOut.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) throw cli::UserError("cannot create " + keyOut + ": " + std::strerror(errno));
        // A short write counts as a failure, since part of a key is useless.
        bool ok = ::write(fd, key.secretKey.data(), key.secretKey.size()) == ssize_t(key.secretKey.size());
        // close stands on the left so that it runs even when the write failed; the other way
        // round, && would skip it.
        ok = ::close(fd) == 0 && ok;
        if (!ok) throw cli::UserError("cannot write " + keyOut);
        std::printf("signing key written to %s (owner-only)\n", keyOut.c_str());
    });

    static std::string installFile;
    auto* install = capsule->add_subcommand("install", "program a capsule's image (or a bare image) into the flash");
    install->add_option("file", installFile, "capsule file or 32 MB flash image")->required();
    install->callback([] {
        std::vector<cap::u8> data = ReadFile(installFile);
        // The exact flash size marks a bare image; a file of any other length is unpacked as a
        // capsule. Both happen before the board is opened, so an unreadable file does not touch
        // it.
        std::vector<cap::u8> image = data.size() == cap::FLASH_SIZE ? data : cap::ImageOfCapsule(data);
        cap::InstallImage(boardctl::OpenBoard(), image);
        std::printf("flash of %s programmed from %s\n", boardctl::BoardDir().c_str(), installFile.c_str());
    });

    static std::string dumpFile;
    auto* dump = capsule->add_subcommand("dump", "read the flash chip's contents into a file (as a programmer would)");
    dump->add_option("out", dumpFile, "output file (32 MB)")->required();
    dump->callback([] {
        WriteFile(dumpFile, cap::InstalledImage(boardctl::OpenBoard()));
        std::printf("flash of %s read into %s\n", boardctl::BoardDir().c_str(), dumpFile.c_str());
    });
}

}  // namespace

// Creates a static object whose constructor registers Setup during static initialisation, so no
// central list of commands needs editing.
BOARDCTL_COMMANDS(Setup);
