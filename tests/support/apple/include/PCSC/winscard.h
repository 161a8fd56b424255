/* Model of the macOS PCSC framework's winscard calls (the subset the program uses). */
#ifndef WE_MODEL_PCSC_WINSCARD_H
#define WE_MODEL_PCSC_WINSCARD_H

#include <PCSC/pcsclite.h>
#include <PCSC/wintypes.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Only the user scope is accepted. Context and card handles come from one shared counter, so they
   never share a value. */
LONG SCardEstablishContext(DWORD dwScope, LPCVOID pvReserved1, LPCVOID pvReserved2, LPSCARDCONTEXT phContext);
LONG SCardReleaseContext(SCARDCONTEXT hContext);
/* Succeeds only when a card is in the named reader and T1 is among the protocols, and the active
   protocol is always T1. */
LONG SCardConnect(SCARDCONTEXT hContext, LPCSTR szReader, DWORD dwShareMode, DWORD dwPreferredProtocols,
                  LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol);
LONG SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition);
/* Blocks without limit while another handle holds the transaction. */
LONG SCardBeginTransaction(SCARDHANDLE hCard);
LONG SCardEndTransaction(SCARDHANDLE hCard, DWORD dwDisposition);
/* Accepts only the T1 request, and answers every command with the one response the test set. */
LONG SCardTransmit(SCARDHANDLE hCard, const SCARD_IO_REQUEST* pioSendPci, LPCBYTE pbSendBuffer, DWORD cbSendLength,
                   SCARD_IO_REQUEST* pioRecvPci, LPBYTE pbRecvBuffer, LPDWORD pcbRecvLength);
/* A NULL buffer only reports the size needed. A short buffer also fails with
   SCARD_E_INSUFFICIENT_BUFFER. */
LONG SCardListReaders(SCARDCONTEXT hContext, LPCSTR mszGroups, LPSTR mszReaders, LPDWORD pcchReaders);
LONG SCardGetStatusChange(SCARDCONTEXT hContext, DWORD dwTimeout, SCARD_READERSTATE* rgReaderStates, DWORD cReaders);
LONG SCardCancel(SCARDCONTEXT hContext);

#ifdef __cplusplus
}
#endif

#endif
