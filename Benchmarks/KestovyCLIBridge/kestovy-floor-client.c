/* The floor for one command-line exchange: a C client that connects to a Unix-domain
   socket, writes one request line per argument after the path (each on a connection
   of its own), reads each reply to the end and writes it to standard output. */

#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    static char buffer[1 << 16];
    for (int i = 2; i < argc; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un address;
        memset(&address, 0, sizeof address);
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
        if (connect(fd, (const struct sockaddr*)&address, sizeof address) != 0) return 1;
        const size_t length = strlen(argv[i]);
        if (write(fd, argv[i], length) != (ssize_t)length || write(fd, "\n", 1) != 1) return 1;
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) {
            if (write(STDOUT_FILENO, buffer, (size_t)n) != n) return 1;
        }
        close(fd);
    }
    return 0;
}
