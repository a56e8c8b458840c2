/*
 * Runs the modal notice: the caller fills its three texts, and data exchange puts them into the
 * controls when the dialog opens. OnInitDialog sets the window icons and gives the link control
 * the maker's address. Clicks on the link open that address through the shell only if the link
 * still carries it. Painting draws the icon itself while the window is minimized.
 */
#include "WattlenDlg.h"

#include "WattlenWebAddress.h"

#include <shellapi.h>

CWattlenDlg::CWattlenDlg(CWnd* pParent) : CDialog(IDD_WATTLEN_DIALOG, pParent) {
    // One icon handle serves both the large and the small window icon, as well as the drag cursor.
    m_hIcon = ::LoadIconW(AfxGetResourceHandle(), MAKEINTRESOURCEW(IDR_MAINFRAME));
}

void CWattlenDlg::DoDataExchange(CDataExchange* pDX) {
    CDialog::DoDataExchange(pDX);
    DDX_Text(pDX, IDC_STATUS_MESSAGE, m_strStatusMessage);
    DDX_Text(pDX, IDC_OFFER_TEXT, m_strOfferText);
    DDX_Text(pDX, IDC_THANK_YOU, m_strThankYou);
}

BEGIN_MESSAGE_MAP(CWattlenDlg, CDialog)
ON_WM_PAINT()
ON_WM_QUERYDRAGICON()
ON_NOTIFY(NM_CLICK, IDC_WEB_LINK, &CWattlenDlg::OnNoticeLinkClick)
END_MESSAGE_MAP()

BOOL CWattlenDlg::OnInitDialog() {
    CDialog::OnInitDialog();

    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);

    // Zero-initialised so the URL stays null-terminated even when the copy below fills every
    // allowed character.
    LITEM item{};
    item.mask = LIF_ITEMINDEX | LIF_URL;
    item.iLink = 0;
    wcsncpy(item.szUrl, kMakerWebAddress, L_MAX_URL_LENGTH - 1);
    // Skipped when the dialog has no control with this id.
    if (CWnd* link = GetDlgItem(IDC_WEB_LINK))
        link->SendMessage(LM_SETITEM, 0, reinterpret_cast<LPARAM>(&item));

    return TRUE; // the first control in tab order, the OK button, takes the focus
}

void CWattlenDlg::OnPaint() {
    if (IsIconic()) {
        CPaintDC dc(this);
        // Lets the default handler erase the background behind the minimized icon before it is
        // drawn.
        SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
        int cxIcon = GetSystemMetrics(SM_CXICON);
        int cyIcon = GetSystemMetrics(SM_CYICON);
        CRect rect;
        GetClientRect(&rect);
        // Centres the icon: a 36-wide client area and a 32-wide icon give x = (36 - 32 + 1) / 2 =
        // 2.
        int x = (rect.Width() - cxIcon + 1) / 2;
        int y = (rect.Height() - cyIcon + 1) / 2;
        dc.DrawIcon(x, y, m_hIcon);
    } else {
        CDialog::OnPaint();
    }
}

HCURSOR CWattlenDlg::OnQueryDragIcon() {
    return static_cast<HCURSOR>(m_hIcon);
}

void CWattlenDlg::OnNoticeLinkClick(NMHDR* pNMHDR, LRESULT* pResult) {
    auto* link = reinterpret_cast<NMLINK*>(pNMHDR);
    // Opens nothing unless the clicked item still carries the maker's address. A link changed to
    // another URL is ignored, and the dialog stays open either way.
    if (wcscmp(link->item.szUrl, kMakerWebAddress) == 0)
        ShellExecuteW(nullptr, L"open", link->item.szUrl, nullptr, nullptr, SW_SHOWNORMAL);
    *pResult = 0;
}
