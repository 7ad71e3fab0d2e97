// A stand-in echo-cancellation program for tests. Its behaviour is the file name it is
// started under:
//   echo             answers each packet with its first valid microphone samples
//   record           like echo, and copies its whole input to "input.bin" beside itself
//   never-writes     reads everything, writes nothing, waits to be stopped
//   stops-reading    echoes the first 100 packets, then stops reading and says so
//                    with a file "stopped-reading" beside itself
//   exit3-oops       writes "oops" to standard error and exits 3 at once
//   exit3            exits 3 at once, silently
//   stderr-flood     writes 300 KB to standard error and exits 3
//   sequence-5-for-4 echoes packets 0-3, then sends sequence 5 with status 7
//   one-short        echoes all packets but the last and exits 0
//   half-packet      echoes everything, then half a packet, and exits 0
//   heartbeats       reads everything and sends only heartbeats, until stopped
//   ignores-term     like never-writes, but ignores SIGTERM
//   leaves-grandchild  echoes, then exits 0 leaving a process that keeps its output
//                    pipes open (for at most 20 s)

#include "KestovyRecordingCapture/WebRTCAEC3Protocol.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace protocol = kestovy::webrtcaec3;

bool readExactly(std::byte* destination, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t count = ::read(STDIN_FILENO, destination + done, size - done);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

void writeAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t count = ::write(fd, bytes, size);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) std::_Exit(9);
        bytes += count;
        size -= static_cast<std::size_t>(count);
    }
}

[[noreturn]] void waitForever() {
    for (;;) ::pause();
}

void sendAudio(std::uint64_t sequence, std::uint16_t status, const std::byte* samples, std::uint16_t count) {
    std::vector<std::byte> packet(protocol::outputHeaderByteCount + 2 * std::size_t{count});
    protocol::encodeOutputPacketHeader({sequence, count, status}, packet.data());
    std::copy(samples, samples + 2 * std::size_t{count}, packet.begin() + protocol::outputHeaderByteCount);
    writeAll(STDOUT_FILENO, packet.data(), packet.size());
}

void sendHeartbeat() {
    std::array<std::byte, protocol::outputHeaderByteCount> packet;
    protocol::encodeOutputPacketHeader({0, 0, protocol::statusHeartbeat}, packet.data());
    writeAll(STDOUT_FILENO, packet.data(), packet.size());
}

}  // namespace

int main(int, char** argv) {
    const std::string_view path(argv[0]);
    const std::string mode(path.substr(path.rfind('/') + 1));

    if (mode == "exit3-oops") {
        writeAll(STDERR_FILENO, "oops\n", 5);
        return 3;
    }
    if (mode == "exit3") return 3;
    if (mode == "stderr-flood") {
        std::string flood(300 * 1024, 'x');
        flood.replace(flood.size() - 3, 3, "END");
        writeAll(STDERR_FILENO, flood.data(), flood.size());
        return 3;
    }
    if (mode == "ignores-term") ::signal(SIGTERM, SIG_IGN);

    std::array<std::byte, protocol::handshakeByteCount> handshakeBytes;
    if (!readExactly(handshakeBytes.data(), handshakeBytes.size())) return 4;
    const auto handshake = protocol::decodeHandshake(handshakeBytes);
    if (!handshake) return 5;
    const std::size_t frame = handshake->frameSampleCount;
    std::vector<std::byte> packet(protocol::inputHeaderByteCount + 4 * frame);
    const std::byte* microphone = packet.data() + protocol::inputHeaderByteCount + 2 * frame;

    if (mode == "heartbeats") {
        std::thread reader([&] {
            while (readExactly(packet.data(), packet.size())) {
            }
        });
        reader.detach();
        for (;;) {
            sendHeartbeat();
            ::usleep(1000);
        }
    }

    FILE* copy = nullptr;
    if (mode == "record") {
        const std::string folder(path.substr(0, path.rfind('/') + 1));
        copy = std::fopen((folder + "input.bin").c_str(), "wb");
        if (!copy) return 6;
        std::fwrite(handshakeBytes.data(), 1, handshakeBytes.size(), copy);
    }
    std::uint64_t sequence = 0;
    while (readExactly(packet.data(), packet.size())) {
        const protocol::InputPacketHeader header = protocol::decodeInputPacketHeader(packet.data());
        if (copy) std::fwrite(packet.data(), 1, packet.size(), copy);
        if (mode == "never-writes" || mode == "ignores-term") continue;
        if (mode == "sequence-5-for-4" && sequence == 4) {
            sendAudio(5, 7, microphone, header.validSampleCount);
            waitForever();
        }
        if (mode == "one-short" && header.lastPacket == 1) break;
        sendAudio(sequence, protocol::statusAudio, microphone, header.validSampleCount);
        if (mode == "stops-reading" && sequence == 99) {
            const std::string folder(path.substr(0, path.rfind('/') + 1));
            if (FILE* marker = std::fopen((folder + "stopped-reading").c_str(), "w")) std::fclose(marker);
            waitForever();
        }
        ++sequence;
    }
    if (copy && std::fclose(copy) != 0) return 7;
    if (mode == "leaves-grandchild" && ::fork() == 0) {
        ::alarm(20);
        waitForever();
    }
    if (mode == "never-writes" || mode == "ignores-term") waitForever();
    if (mode == "half-packet") {
        std::vector<std::byte> half(protocol::outputHeaderByteCount + frame, std::byte{0});
        protocol::encodeOutputPacketHeader({sequence, static_cast<std::uint16_t>(frame), protocol::statusAudio},
                                           half.data());
        writeAll(STDOUT_FILENO, half.data(), half.size());
    }
    return 0;
}
