// The panel's window: Qt widgets laid out in the dialog's groups, each user action handed to the
// controller, and whatever the controller decides shown as it says.
#pragma once

#include "panel/PanelController.h"

#include <QDialog>
#include <QTimer>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace Panel
{

// The About box's texts.
namespace AboutTexts
{
inline constexpr const char* kCaption = "About WzLinkPanel";
inline constexpr const char* kVersion = "WzLinkPanel, Version 1.0";
inline constexpr const char* kPurpose = "Drives the WzLink library's five functions by hand.";
inline constexpr const char* kMenuItem = "&About WzLinkPanel...";
} // namespace AboutTexts

class CPanelWindow : public QDialog, private CPanelView
{
    Q_OBJECT

public:
    explicit CPanelWindow(CWzApi& api, QWidget* parent = nullptr);
    ~CPanelWindow() override;

    // Checks the library and fills the fields; false (after the message) when the program must end.
    bool Start();

    // OK checks the fields first and stays open when one is bad.
    void accept() override;
    // Every way of closing ends the continuous read and releases the instrument; a call still waiting in
    // the library is not waited for (the library's stop at exit ends it).
    void done(int result) override;
    // A library call has started and its outcome is not shown yet.
    bool CallRunning() const { return m_Controller.CallRunning(); }

protected:
    // The modal message box; tests replace it, since nobody is there to press OK.
    virtual void ShowMessageBox(const QString& text);
    // The About box, modal.
    virtual void ShowAbout();
    void contextMenuEvent(QContextMenuEvent* event) override;
    // Return presses Send Command only from the command field, and a button only when it has the focus.
    void keyPressEvent(QKeyEvent* event) override;

private:
    void BuildControls();
    QWidget* BuildConnectionGroup();
    QWidget* BuildCommandGroup();
    QWidget* BuildReadGroup();
    QLayout* BuildButtonRow();
    void ConnectSignals();
    void FillFields(const SFieldValues& fields);
    SFieldValues ReadFields() const;
    QLineEdit* FieldEdit(EField field) const;

    // CPanelView
    void ApplyControls(const SControlState& state) override;
    void SelectInterface(int index) override;
    void ShowMessage(std::wstring_view text) override;
    void FocusField(EField field) override;
    void SetAnswer(std::wstring_view text) override;
    void SetReadOutput(std::wstring_view text) override;
    void AppendReadOutput(std::wstring_view text) override;
    void ClearCommand() override;
    void SetBusy(bool bBusy) override;
    void PostToWindow(std::function<void()> completion) override;

    QLineEdit* m_pDeviceType = nullptr;
    QComboBox* m_pInterface = nullptr;
    QCheckBox* m_pScan = nullptr;
    QLineEdit* m_pPort = nullptr;
    QLineEdit* m_pIpAddress = nullptr;
    QLineEdit* m_pConnectTimeout = nullptr;
    QPushButton* m_pConnect = nullptr;
    QPushButton* m_pDisconnect = nullptr;
    QLineEdit* m_pCommand = nullptr;
    QPushButton* m_pSendCommand = nullptr;
    QPlainTextEdit* m_pAnswer = nullptr;
    QCheckBox* m_pContinuousRead = nullptr;
    QPushButton* m_pClearOutput = nullptr;
    QLineEdit* m_pReadTimeout = nullptr;
    QPushButton* m_pRead = nullptr;
    QPlainTextEdit* m_pReadOutput = nullptr;
    QPushButton* m_pAbout = nullptr;
    QPushButton* m_pOk = nullptr;
    QTimer m_ReadTimer;
    // The control that had the focus when a call disabled it; it takes the focus back once enabled.
    QWidget* m_pFocusBack = nullptr;
    bool m_bBusy = false;
    bool m_bClosed = false;
    CPanelController m_Controller;
};

} // namespace Panel
