/* A floor for the Windows upload figures, never part of the program: the same multipart form as "上传1", sent with
 * plain Winsock in 16 KiB send()s behind a request head written by hand. It shows what Wine's sockets cost without
 * Qt. Prints the milliseconds from reading the file to the end of the reply.
 *
 *   winsock_sender.exe PORT PATH FILE
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kPiece = 16 * 1024, kReply = 64 * 1024 };

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    LARGE_INTEGER frequency, begin, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&begin);

    FILE* file = fopen(argv[3], "rb");
    if (!file)
        return 1;
    fseek(file, 0, SEEK_END);
    const long length = ftell(file);
    fseek(file, 0, SEEK_SET);
    static const char boundary[] = "----WinsockFloorBoundary";
    char head[512];
    const int headLength =
        snprintf(head, sizeof head,
                 "--%s\r\nContent-Disposition: form-data; name=\"Filedata\"; filename=\"16m.png\"\r\n"
                 "Content-Type: image/png\r\n\r\n",
                 boundary);
    char tail[256];
    const int tailLength = snprintf(
        tail, sizeof tail, "\r\n--%s\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nmultipart\r\n--%s--\r\n",
        boundary, boundary);
    const long bodyLength = headLength + length + tailLength;
    char* body = malloc((size_t)bodyLength);
    if (!body)
        return 1;
    memcpy(body, head, (size_t)headLength);
    if (fread(body + headLength, 1, (size_t)length, file) != (size_t)length)
        return 1;
    fclose(file);
    memcpy(body + headLength + length, tail, (size_t)tailLength);

    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa))
        return 1;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_port = htons((u_short)atoi(argv[1]));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s == INVALID_SOCKET || connect(s, (struct sockaddr*)&address, sizeof address))
        return 1;
    char request[512];
    const int requestLength =
        snprintf(request, sizeof request,
                 "POST %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nContent-Type: multipart/form-data; boundary=%s\r\n"
                 "Content-Length: %ld\r\nConnection: close\r\n\r\n",
                 argv[2], argv[1], boundary, bodyLength);
    if (send(s, request, requestLength, 0) != requestLength)
        return 1;
    for (long sent = 0; sent < bodyLength;) {
        const int piece = bodyLength - sent < kPiece ? (int)(bodyLength - sent) : kPiece;
        const int n = send(s, body + sent, piece, 0);
        if (n <= 0)
            return 1;
        sent += n;
    }
    static char reply[kReply];
    int got = 0;
    for (int n; got < kReply && (n = recv(s, reply + got, kReply - got, 0)) > 0;)
        got += n;
    closesocket(s);
    QueryPerformanceCounter(&end);
    if (got < 12 || strncmp(reply + 9, "200", 3) != 0)
        return 1;
    printf("%.0f\n", (double)(end.QuadPart - begin.QuadPart) * 1000.0 / (double)frequency.QuadPart);
    free(body);
    WSACleanup();
    return 0;
}
