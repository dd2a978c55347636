/* A floor for the Windows upload figures, never part of the program: the same multipart form as "上传1", sent with
 * plain Winsock in 16 KiB send()s behind a request head written by hand. It shows what Wine's sockets cost without
 * Qt. Prints the milliseconds from reading the file to the end of the reply.
 *
 * With "handoff", each 16 KiB piece is first asked for and handed over between two threads through their message
 * queues, one piece in flight, as Qt 6.4 hands a body to its HTTP thread: the floor of that hand-off under Wine,
 * with Wine's sockets but without Qt.
 *
 *   winsock_sender.exe PORT PATH FILE [ADDRESS [handoff]]
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kPiece = 16 * 1024, kReply = 64 * 1024, kWant = WM_APP + 1, kHave = WM_APP + 2 };

struct Body {
    const char* bytes;
    long length;
    DWORD sender;
    HANDLE ready;
};

/* Waits for the next message of this thread's queue, as an event loop does between events. */
static MSG nextMessage(void)
{
    MSG message;
    while (!PeekMessageW(&message, NULL, 0, 0, PM_REMOVE))
        MsgWaitForMultipleObjectsEx(0, NULL, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    return message;
}

/* The thread that owns the body: copies out the piece asked for, and posts it back. */
static DWORD WINAPI owner(void* argument)
{
    struct Body* body = argument;
    MSG message;
    PeekMessageW(&message, NULL, 0, 0, PM_NOREMOVE); /* makes this thread's queue */
    SetEvent(body->ready);
    for (;;) {
        message = nextMessage();
        if (message.message != kWant)
            continue;
        const long at = (long)message.wParam;
        if (at < 0)
            return 0;
        const long size = body->length - at < kPiece ? body->length - at : kPiece;
        char* piece = malloc((size_t)size);
        memcpy(piece, body->bytes + at, (size_t)size);
        PostThreadMessageW(body->sender, kHave, (WPARAM)size, (LPARAM)piece);
    }
}

static int sendAll(SOCKET s, const char* bytes, int size)
{
    for (int done = 0; done < size;) {
        const int n = send(s, bytes + done, size - done, 0);
        if (n <= 0)
            return 0;
        done += n;
    }
    return 1;
}

/* The body as Qt's HTTP thread gets it: it asks for the next piece, and sends a piece once it has it. */
static int sendHandedOver(SOCKET s, const char* bytes, long length)
{
    MSG message;
    PeekMessageW(&message, NULL, 0, 0, PM_NOREMOVE);
    struct Body body = {bytes, length, GetCurrentThreadId(), CreateEventW(NULL, TRUE, FALSE, NULL)};
    DWORD ownerId = 0;
    HANDLE thread = CreateThread(NULL, 0, owner, &body, 0, &ownerId);
    WaitForSingleObject(body.ready, INFINITE);
    int ok = 1;
    long sent = 0;
    PostThreadMessageW(ownerId, kWant, 0, 0);
    while (ok && sent < length) {
        message = nextMessage();
        if (message.message != kHave)
            continue;
        const int size = (int)message.wParam;
        char* piece = (char*)message.lParam;
        sent += size;
        if (sent < length)
            PostThreadMessageW(ownerId, kWant, (WPARAM)sent, 0);
        ok = sendAll(s, piece, size);
        free(piece);
    }
    PostThreadMessageW(ownerId, kWant, (WPARAM)-1, 0);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(body.ready);
    return ok;
}

int main(int argc, char** argv)
{
    if (argc < 4 || argc > 6)
        return 2;
    const char* host = argc > 4 ? argv[4] : "127.0.0.1";
    const int handOff = argc > 5 && strcmp(argv[5], "handoff") == 0;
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
    if (inet_pton(AF_INET, host, &address.sin_addr) != 1)
        return 1;
    if (s == INVALID_SOCKET || connect(s, (struct sockaddr*)&address, sizeof address))
        return 1;
    char request[512];
    const int requestLength =
        snprintf(request, sizeof request,
                 "POST %s HTTP/1.1\r\nHost: %s:%s\r\nContent-Type: multipart/form-data; boundary=%s\r\n"
                 "Content-Length: %ld\r\nConnection: close\r\n\r\n",
                 argv[2], host, argv[1], boundary, bodyLength);
    if (send(s, request, requestLength, 0) != requestLength)
        return 1;
    if (handOff) {
        if (!sendHandedOver(s, body, bodyLength))
            return 1;
    } else {
        for (long sent = 0; sent < bodyLength;) {
            const int piece = bodyLength - sent < kPiece ? (int)(bodyLength - sent) : kPiece;
            const int n = send(s, body + sent, piece, 0);
            if (n <= 0)
                return 1;
            sent += n;
        }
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
