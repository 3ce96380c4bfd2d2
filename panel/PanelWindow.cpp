#include "panel/PanelWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTextCursor>
#include <QVBoxLayout>

namespace Panel
{
namespace
{

constexpr int kOutputPointSize = 11;

QString ToQString(std::wstring_view text)
{
    return QString::fromWCharArray(text.data(), static_cast<qsizetype>(text.size()));
}

// Qt breaks lines at a line feed; a carriage return before it has no business in the document.
QString ForDisplay(std::wstring_view text)
{
    QString shown = ToQString(text);
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return shown;
}

QLineEdit* MakeNumberEdit(const char* name, int widthInDigits)
{
    auto* edit = new QLineEdit;
    edit->setObjectName(QString::fromLatin1(name));
    edit->setFixedWidth(edit->fontMetrics().horizontalAdvance(QString(widthInDigits + 1, QLatin1Char('0'))) +
                        12);
    return edit;
}

QPushButton* MakeButton(const char* text, const char* name)
{
    auto* button = new QPushButton(QString::fromLatin1(text));
    button->setObjectName(QString::fromLatin1(name));
    button->setMinimumWidth(button->fontMetrics().horizontalAdvance(QStringLiteral("Send Command")) + 24);
    return button;
}

QPlainTextEdit* MakeOutputPane(const char* name)
{
    auto* pane = new QPlainTextEdit;
    pane->setObjectName(QString::fromLatin1(name));
    pane->setReadOnly(true);
    pane->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    pane->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSize(kOutputPointSize);
    pane->setFont(font);
    return pane;
}

void ScrollToEnd(QPlainTextEdit* pane)
{
    pane->verticalScrollBar()->setValue(pane->verticalScrollBar()->maximum());
}

class CAboutBox : public QDialog
{
public:
    CAboutBox(const QIcon& icon, QWidget* parent) : QDialog(parent)
    {
        setWindowTitle(QString::fromLatin1(AboutTexts::kCaption));
        auto* iconLabel = new QLabel;
        iconLabel->setPixmap(icon.pixmap(32, 32));
        iconLabel->setAlignment(Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->addWidget(new QLabel(QString::fromLatin1(AboutTexts::kVersion)));
        texts->addWidget(new QLabel(QString::fromLatin1(AboutTexts::kPurpose)));
        auto* row = new QHBoxLayout;
        row->addWidget(iconLabel);
        row->addLayout(texts, 1);
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
        connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
        auto* layout = new QVBoxLayout(this);
        layout->addLayout(row);
        layout->addWidget(buttons);
        layout->setSizeConstraint(QLayout::SetFixedSize);
    }
};

} // namespace

CPanelWindow::CPanelWindow(CWzApi& api, QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint),
      m_Controller(api, *this)
{
    setWindowTitle(QStringLiteral("WzLinkPanel"));
    setWindowIcon(style()->standardIcon(QStyle::SP_ComputerIcon));
    BuildControls();
    ConnectSignals();
    m_ReadTimer.setInterval(kContinuousReadPeriodMs);
    resize(900, 660);
}

CPanelWindow::~CPanelWindow()
{
    m_ReadTimer.stop();
    // Before anything of the window goes: a call still running posts nothing to it any more.
    m_Controller.Detach();
    // A call left waiting at the close ends no more here, so its wait cursor goes with the window.
    SetBusy(false);
}

bool CPanelWindow::Start()
{
    if (!m_Controller.Start()) return false;
    FillFields(m_Controller.InitialFields());
    return true;
}

void CPanelWindow::accept()
{
    if (m_Controller.AcceptClose(ReadFields())) QDialog::accept();
}

void CPanelWindow::done(int result)
{
    if (!m_bClosed)
    {
        m_bClosed = true;
        m_Controller.Close();
    }
    QDialog::done(result);
}

void CPanelWindow::ShowMessageBox(const QString& text)
{
    QMessageBox box(QMessageBox::Warning, windowTitle(), text, QMessageBox::Ok, this);
    box.exec();
}

void CPanelWindow::ShowAbout()
{
    CAboutBox box(windowIcon(), this);
    box.exec();
}

void CPanelWindow::keyPressEvent(QKeyEvent* event)
{
    if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter)
    {
        QDialog::keyPressEvent(event); // Esc closes
        return;
    }
    // A Return that no control took. The dialog would press its default button, Send Command, and send
    // what the command field holds from wherever the focus is: an output pane, a number field, a button
    // that a call had disabled. The command field presses it itself; a button with the focus that Return
    // does not press of its own (About, OK) is pressed; elsewhere the key does nothing.
    if (auto* button = qobject_cast<QPushButton*>(focusWidget()); button && button->isEnabled())
        button->click();
    event->accept();
}

void CPanelWindow::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu menu(this);
    menu.addAction(QString::fromLatin1(AboutTexts::kMenuItem), this, &CPanelWindow::ShowAbout);
    menu.exec(event->globalPos());
}

void CPanelWindow::BuildControls()
{
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(BuildConnectionGroup(), 0);
    // The panes share the growth as the dialog's did: the read output gets the larger part.
    layout->addWidget(BuildCommandGroup(), 1);
    layout->addWidget(BuildReadGroup(), 3);
    layout->addLayout(BuildButtonRow());
    // Only a button already inside the dialog can become its default.
    m_pSendCommand->setDefault(true);
}

QWidget* CPanelWindow::BuildConnectionGroup()
{
    auto* group = new QGroupBox(
        QStringLiteral("Establish connection    [ uses WZ_ConnectDevice(), WZ_DisconnectDevice() ]:"));
    m_pDeviceType = MakeNumberEdit("deviceType", 4);
    m_pInterface = new QComboBox;
    m_pInterface->setObjectName(QStringLiteral("interface"));
    m_pInterface->addItems({QStringLiteral("Serial"), QStringLiteral("USB"), QStringLiteral("Ethernet")});
    m_pScan = new QCheckBox;
    m_pScan->setObjectName(QStringLiteral("scan"));
    m_pPort = MakeNumberEdit("port", 5);
    // No validator: it dropped what did not fit and kept the rest, so "127.0.6.1:3728" became another
    // address, "127.0.6.137". The text stays as typed and Connect refuses what is not an address.
    m_pIpAddress = MakeNumberEdit("ipAddress", 15);
    m_pConnectTimeout = MakeNumberEdit("connectTimeout", 7);
    m_pConnect = MakeButton("Connect", "connect");
    m_pDisconnect = MakeButton("Disconnect", "disconnect");

    auto* grid = new QGridLayout(group);
    const std::pair<const char*, QWidget*> columns[] = {
        {"Device type:", m_pDeviceType},
        {"Interface:", m_pInterface},
        {"Scan:", m_pScan},
        {"Port:", m_pPort},
        {"Ip Address:", m_pIpAddress},
        {"Timeout in ms:", m_pConnectTimeout},
    };
    int column = 0;
    for (const auto& [label, field] : columns)
    {
        auto* caption = new QLabel(QString::fromLatin1(label));
        caption->setBuddy(field);
        grid->addWidget(caption, 0, column);
        grid->addWidget(field, 1, column);
        ++column;
    }
    grid->addWidget(new QLabel(QStringLiteral("0=Durovan3, 10=Dedadaru")), 2, 0, 1, 2);
    grid->setColumnStretch(column, 1);
    ++column;
    grid->addWidget(m_pConnect, 0, column);
    grid->addWidget(m_pDisconnect, 1, column);
    return group;
}

QWidget* CPanelWindow::BuildCommandGroup()
{
    auto* group = new QGroupBox(QStringLiteral("Send command   ( enter the command and press the Send "
                                               "Command button )        [ uses WZ_SendCMD() ]:"));
    m_pCommand = new QLineEdit;
    m_pCommand->setObjectName(QStringLiteral("command"));
    m_pSendCommand = MakeButton("Send Command", "sendCommand");
    m_pAnswer = MakeOutputPane("answer");

    auto* row = new QHBoxLayout;
    row->addWidget(m_pCommand, 1);
    row->addWidget(m_pSendCommand);
    auto* layout = new QVBoxLayout(group);
    layout->addLayout(row);
    layout->addWidget(m_pAnswer, 1);
    return group;
}

QWidget* CPanelWindow::BuildReadGroup()
{
    auto* group = new QGroupBox(QStringLiteral("Read from stream     [ uses WZ_Read() ]:"));
    group->setObjectName(QStringLiteral("readGroup"));
    m_pContinuousRead = new QCheckBox(QStringLiteral("Continuous read:"));
    m_pContinuousRead->setObjectName(QStringLiteral("continuousRead"));
    // The box stands after its text, as the dialog has always shown it.
    m_pContinuousRead->setLayoutDirection(Qt::RightToLeft);
    m_pClearOutput = MakeButton("Clear output", "clearOutput");
    // Wide enough for every time-out the library takes, "-2147483648" included.
    m_pReadTimeout = MakeNumberEdit("readTimeout", 11);
    m_pRead = MakeButton("Read", "read");
    m_pReadOutput = MakeOutputPane("readOutput");

    auto* timeoutLabel = new QLabel(QStringLiteral("Timeout in ms:"));
    timeoutLabel->setBuddy(m_pReadTimeout);
    auto* row = new QHBoxLayout;
    row->addWidget(m_pContinuousRead);
    row->addSpacing(16);
    row->addWidget(m_pClearOutput);
    row->addStretch(1);
    row->addWidget(timeoutLabel);
    row->addWidget(m_pReadTimeout);
    row->addWidget(m_pRead);
    auto* layout = new QVBoxLayout(group);
    layout->addLayout(row);
    layout->addWidget(m_pReadOutput, 1);
    return group;
}

QLayout* CPanelWindow::BuildButtonRow()
{
    m_pAbout = MakeButton("About...", "about");
    m_pAbout->setAutoDefault(false);
    m_pOk = MakeButton("OK", "ok");
    m_pOk->setAutoDefault(false);
    auto* row = new QHBoxLayout;
    row->addWidget(m_pAbout);
    row->addStretch(1);
    row->addWidget(m_pOk);
    return row;
}

void CPanelWindow::ConnectSignals()
{
    connect(m_pConnect, &QPushButton::clicked, this, [this] { m_Controller.Connect(ReadFields()); });
    connect(m_pDisconnect, &QPushButton::clicked, this, [this] { m_Controller.Disconnect(); });
    connect(m_pSendCommand, &QPushButton::clicked, this,
            [this] { m_Controller.SendCommand(m_pCommand->text().toStdWString()); });
    // Return in the command field is what the default button is there for.
    connect(m_pCommand, &QLineEdit::returnPressed, this,
            [this]
            {
                if (m_pSendCommand->isEnabled()) m_pSendCommand->click();
            });
    connect(m_pRead, &QPushButton::clicked, this, [this] { m_Controller.Read(ReadFields()); });
    connect(m_pContinuousRead, &QCheckBox::clicked, this,
            [this](bool bOn) { m_Controller.SetContinuousRead(bOn); });
    connect(m_pClearOutput, &QPushButton::clicked, this, [this] { m_Controller.ClearOutput(); });
    connect(m_pDeviceType, &QLineEdit::textChanged, this,
            [this] { m_Controller.DeviceTypeEdited(ReadFields()); });
    connect(&m_ReadTimer, &QTimer::timeout, this, [this] { m_Controller.OnTimer(); });
    connect(m_pAbout, &QPushButton::clicked, this, &CPanelWindow::ShowAbout);
    connect(m_pOk, &QPushButton::clicked, this, &CPanelWindow::accept);
}

void CPanelWindow::FillFields(const SFieldValues& fields)
{
    m_pInterface->setCurrentIndex(fields.nInterface);
    m_pScan->setChecked(fields.bScan);
    m_pDeviceType->setText(ToQString(fields.strDeviceType));
    m_pPort->setText(ToQString(fields.strPort));
    m_pIpAddress->setText(ToQString(fields.strIpAddress));
    m_pConnectTimeout->setText(ToQString(fields.strConnectTimeout));
    m_pReadTimeout->setText(ToQString(fields.strReadTimeout));
}

SFieldValues CPanelWindow::ReadFields() const
{
    SFieldValues fields;
    fields.strDeviceType = m_pDeviceType->text().toStdWString();
    fields.strPort = m_pPort->text().toStdWString();
    fields.strConnectTimeout = m_pConnectTimeout->text().toStdWString();
    fields.strReadTimeout = m_pReadTimeout->text().toStdWString();
    fields.strIpAddress = m_pIpAddress->text().toStdWString();
    fields.nInterface = m_pInterface->currentIndex();
    fields.bScan = m_pScan->isChecked();
    return fields;
}

QLineEdit* CPanelWindow::FieldEdit(EField field) const
{
    switch (field)
    {
    case EField::DeviceType:
        return m_pDeviceType;
    case EField::Port:
        return m_pPort;
    case EField::ConnectTimeout:
        return m_pConnectTimeout;
    case EField::ReadTimeout:
        return m_pReadTimeout;
    case EField::IpAddress:
        return m_pIpAddress;
    }
    return m_pDeviceType;
}

void CPanelWindow::ApplyControls(const SControlState& state)
{
    const std::pair<QWidget*, bool> controls[] = {
        {m_pConnect, state.bConnectEnabled},         {m_pDisconnect, state.bDisconnectEnabled},
        {m_pSendCommand, state.bSendEnabled},        {m_pRead, state.bReadEnabled},
        {m_pReadTimeout, state.bReadTimeoutEnabled}, {m_pContinuousRead, state.bContinuousEnabled},
    };
    QWidget* focus = focusWidget();
    const bool bParked = focus == nullptr || focus == this;
    // The user has put the focus elsewhere since it was parked: it stays where it is.
    if (!bParked) m_pFocusBack = nullptr;
    for (const auto& [control, bEnabled] : controls)
    {
        // Qt would hand the focus of a control it disables to the next one, an output pane perhaps,
        // where Return presses the default button: the focus waits on the window itself, where keys
        // do nothing, until the control takes it back.
        if (!bEnabled && control == focus && control->isEnabled())
        {
            m_pFocusBack = control;
            setFocus(Qt::OtherFocusReason);
        }
        control->setEnabled(bEnabled);
    }
    m_pContinuousRead->setChecked(state.bContinuousTicked);
    if (m_pFocusBack && m_pFocusBack->isEnabled())
    {
        m_pFocusBack->setFocus(Qt::OtherFocusReason);
        m_pFocusBack = nullptr;
    }
    if (state.bTimerRunning && !m_ReadTimer.isActive())
        m_ReadTimer.start();
    else if (!state.bTimerRunning)
        m_ReadTimer.stop();
}

void CPanelWindow::SelectInterface(int index)
{
    m_pInterface->setCurrentIndex(index);
}

void CPanelWindow::ShowMessage(std::wstring_view text)
{
    ShowMessageBox(ToQString(text));
}

void CPanelWindow::FocusField(EField field)
{
    QLineEdit* edit = FieldEdit(field);
    edit->setFocus(Qt::OtherFocusReason);
    edit->selectAll();
}

void CPanelWindow::SetAnswer(std::wstring_view text)
{
    m_pAnswer->setPlainText(ForDisplay(text));
    m_pAnswer->viewport()->repaint();
}

void CPanelWindow::SetReadOutput(std::wstring_view text)
{
    m_pReadOutput->setPlainText(ForDisplay(text));
    ScrollToEnd(m_pReadOutput);
    m_pReadOutput->viewport()->repaint();
}

void CPanelWindow::AppendReadOutput(std::wstring_view text)
{
    QTextCursor end(m_pReadOutput->document());
    end.movePosition(QTextCursor::End);
    end.insertText(ForDisplay(text));
    ScrollToEnd(m_pReadOutput);
}

void CPanelWindow::ClearCommand()
{
    m_pCommand->clear();
}

void CPanelWindow::PostToWindow(std::function<void()> completion)
{
    // Queued to the window's thread; Qt drops it if the window is destroyed before it runs.
    QMetaObject::invokeMethod(this, std::move(completion), Qt::QueuedConnection);
}

void CPanelWindow::SetBusy(bool bBusy)
{
    if (bBusy == m_bBusy) return;
    m_bBusy = bBusy;
    if (bBusy)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

} // namespace Panel
