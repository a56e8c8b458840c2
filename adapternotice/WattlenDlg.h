// The notice dialog of Wattlen.
#pragma once

#include "Resource.h"

#include <afxwin.h>
#include <afxcmn.h>

// Modal notice whose three public texts must be set before DoModal, since DoDataExchange copies
// them into the controls when the dialog opens.
class CWattlenDlg : public CDialog {
public:
    explicit CWattlenDlg(CWnd* pParent = nullptr);

    enum { IDD = IDD_WATTLEN_DIALOG };

    CString m_strStatusMessage;
    CString m_strOfferText;
    CString m_strThankYou;

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    void OnPaint();
    HCURSOR OnQueryDragIcon();
    void OnNoticeLinkClick(NMHDR* pNMHDR, LRESULT* pResult);

    // Loaded in the constructor and used for both window icons and the drag cursor.
    HICON m_hIcon;

    DECLARE_MESSAGE_MAP()
};
