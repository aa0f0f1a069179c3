// Capsule files for the board: building them and installing their image into
// the board's flash chip (as a programmer would, bypassing the firmware).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "boardctl/command.h"
#include "common/cli.h"
#include "firmware/capsule_image.h"

namespace {

namespace cap = vboard::capsule;

struct BuildOptions {
    std::string out;
    std::string version = "10.68";
    std::string model, customer, tag, date;
    unsigned hwver = 8;
    std::string bsa;
    bool noBsa = false;
    std::vector<std::string> sicf;
    bool noOvmf = false;
    unsigned imageOffset = cap::CAPSULE_HEADER_SIZE;
    unsigned headerSize = cap::CAPSULE_HEADER_SIZE;
    unsigned imageSize = cap::CAPSULE_SIZE;
    bool badGuid = false;
    bool rawImage = false;
};

std::vector<cap::u8> ParseData(const std::string& text) {
    // "hex:00ff.." gives bytes, anything else is taken as ASCII text.
    if (text.rfind("hex:", 0) == 0) {
        return cli::ParseHex(text.substr(4));
    }
    return std::vector<cap::u8>(text.begin(), text.end());
}

cap::CapsulePlan PlanOf(const BuildOptions& o) {
    cap::CapsulePlan plan;
    cap::ImagePlan& image = plan.image;
    unsigned major = 0, minor = 0;
    char extra = 0;
    if (std::sscanf(o.version.c_str(), "%u.%u%c", &major, &minor, &extra) != 2 || major > 255 || minor > 255)
        throw std::runtime_error("version is MAJOR.MINOR with numbers up to 255: " + o.version);
    image.major = cap::u8(major);
    image.minor = cap::u8(minor);
    if (o.hwver > 255) throw std::runtime_error("hardware version is a byte");
    image.hwVersion = cap::u8(o.hwver);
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
        image.defaultSicf = false;
        for (const auto& r : o.sicf) {
            if (r == "none") continue;
            auto eq = r.find('=');
            if (eq == std::string::npos) throw std::runtime_error("a record is TAG=DATA: " + r);
            image.sicf.push_back({cap::TagFromText(r.substr(0, eq)), ParseData(r.substr(eq + 1))});
        }
    }
    image.useOvmf = !o.noOvmf;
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

std::vector<cap::u8> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::vector<cap::u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Setup(CLI::App& app) {
    auto* capsule = app.add_subcommand("capsule", "build capsule files and install flash images");
    capsule->require_subcommand(1);

    static BuildOptions o;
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
    build->callback([] {
        cap::CapsulePlan plan = PlanOf(o);
        std::vector<cap::u8> data = o.rawImage ? cap::BuildImage(plan.image) : cap::BuildCapsule(plan);
        WriteFile(o.out, data);
        std::printf("%s: %s of version %u.%u, %zu bytes%s\n", o.out.c_str(), o.rawImage ? "flash image" : "capsule",
                    plan.image.major, plan.image.minor, data.size(),
                    plan.image.useOvmf && cap::OvmfAvailable() ? "" : " (generated volumes only)");
    });

    static std::string installFile;
    auto* install = capsule->add_subcommand("install", "program a capsule's image (or a bare image) into the flash");
    install->add_option("file", installFile, "capsule file or 32 MB flash image")->required();
    install->callback([] {
        std::vector<cap::u8> data = ReadFile(installFile);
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

BOARDCTL_COMMANDS(Setup);
