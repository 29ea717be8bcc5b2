// korvel-replay: the floor a host can reach. Sends the frames of a wire.log
// to the device over plain libusb, one after another, with only the pauses a
// firmware upgrade must make (200 ms before connecting, 10 ms before the block
// at 0x0800E800), reading one answer wherever the log shows one. No component
// manager, no retries, no purge: what scripts/bench measures Korvel against.
//   korvel-replay WIRE_LOG [PORT]
#include <fcntl.h>
#include <libusb.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Exchange {
    std::vector<std::uint8_t> request;
    bool answered = false;
};

bool ParseBytes(const std::string& text, std::vector<std::uint8_t>& bytes)
{
    bytes.clear();
    for (std::size_t i = 0; i + 1 < text.size(); i += 3) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return !bytes.empty();
}

bool ReadLog(const char* path, std::vector<Exchange>& exchanges)
{
    std::ifstream in(path);
    if (!in) return false;
    for (std::string line; std::getline(in, line);) {
        if (line.size() < 3) continue;
        std::vector<std::uint8_t> bytes;
        if (!ParseBytes(line.substr(2), bytes)) return false;
        if (line[0] == '>') {
            exchanges.push_back({bytes, false});
        } else if (line[0] == '<' && !exchanges.empty()) {
            exchanges.back().answered = true;
        }
    }
    return !exchanges.empty();
}

std::string PortOf(libusb_device* device)
{
    std::uint8_t ports[8];
    const int n = libusb_get_port_numbers(device, ports, sizeof ports);
    std::string path = std::to_string(libusb_get_bus_number(device));
    for (int i = 0; i < n; ++i) path.append(1, i == 0 ? '-' : '.').append(std::to_string(ports[i]));
    return path;
}

// The bulk endpoints of interface 0, as the device describes them (a real
// board has 0x01 and 0x81; a gadget gets what its controller assigns).
unsigned char g_out = 0x01;
unsigned char g_in = 0x81;

void FindEndpoints(libusb_device_handle* handle)
{
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(libusb_get_device(handle), &config) != 0) return;
    if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
        const libusb_interface_descriptor& setting = config->interface[0].altsetting[0];
        for (int e = 0; e < setting.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
            if ((endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK) continue;
            (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN ? g_in : g_out) = endpoint.bEndpointAddress;
        }
    }
    libusb_free_config_descriptor(config);
}

libusb_device_handle* OpenDevice(libusb_context* context, const std::string& port)
{
    libusb_device** list = nullptr;
    if (libusb_get_device_list(context, &list) < 0) return nullptr;
    libusb_device_handle* handle = nullptr;
    for (libusb_device** d = list; *d && !handle; ++d) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(*d, &descriptor) != 0) continue;
        if (descriptor.idVendor != 0x0483 || descriptor.idProduct != 0x5757) continue;
        if (!port.empty() && PortOf(*d) != port) continue;
        if (libusb_open(*d, &handle) != 0) handle = nullptr;
    }
    libusb_free_device_list(list, 1);
    if (handle && libusb_claim_interface(handle, 0) != 0) {
        libusb_close(handle);
        handle = nullptr;
    }
    if (handle) FindEndpoints(handle);
    return handle;
}

// One answer: as many bulk transfers as its length field asks for.
bool ReadAnswer(libusb_device_handle* handle)
{
    std::uint8_t buffer[4096];
    int have = 0;
    int want = 2;
    while (have < want) {
        int got = 0;
        if (libusb_bulk_transfer(handle, g_in, buffer + have, static_cast<int>(sizeof buffer) - have, &got, 3000) !=
            0) {
            return false;
        }
        have += got;
        if (have >= 2) want = buffer[0] | buffer[1] << 8;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: korvel-replay WIRE_LOG [PORT]\n");
        return 64;
    }
    std::vector<Exchange> exchanges;
    if (!ReadLog(argv[1], exchanges)) {
        std::fprintf(stderr, "korvel-replay: cannot read %s\n", argv[1]);
        return 65;
    }
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) {
        std::fprintf(stderr, "korvel-replay: libusb_init failed\n");
        return 69;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    libusb_device_handle* handle = OpenDevice(context, argc == 3 ? argv[2] : "");
    if (handle == nullptr) {
        std::fprintf(stderr, "korvel-replay: no device\n");
        return 69;
    }
    int rc = 0;
    for (const Exchange& e : exchanges) {
        // A block write to 0x0800E800: the device needs its moment there.
        if (e.request.size() > 6 && e.request[2] == 0xC1 && e.request[3] == 0x00 && e.request[4] == 0xE8 &&
            e.request[5] == 0x00 && e.request[6] == 0x08) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        int sent = 0;
        if (libusb_bulk_transfer(handle, g_out, const_cast<std::uint8_t*>(e.request.data()),
                                 static_cast<int>(e.request.size()), &sent, 1000) != 0 ||
            (e.answered && !ReadAnswer(handle))) {
            rc = 74;
            break;
        }
    }
    libusb_release_interface(handle, 0);
    libusb_close(handle);
    libusb_exit(context);
    return rc;
}
