#pragma once

#include <QTimer>
#include <QWidget>

// A turning activity indicator: shown and running while a background action is in progress.
class TActivityIndicator : public QWidget {
    Q_OBJECT
public:
    explicit TActivityIndicator(QWidget *parent = nullptr);

    void SetAnimate(bool on);
    bool Animate() const { return timer_.isActive(); }
    QSize sizeHint() const override { return {22, 22}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QTimer timer_;
    int step_ = 0;
};
