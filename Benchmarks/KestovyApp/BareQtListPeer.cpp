// The library window's whole-process peer: a bare Qt program that lists the titles in a
// file (one a line) in a default QListView, placed where the library window opens.
// RowsDrawn.py times both from exec until their rows are on the screen.
#include <QApplication>
#include <QFile>
#include <QListView>
#include <QStringListModel>
#include <QTextStream>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    if (argc < 2) return 2;
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::ReadOnly)) return 1;
    QStringList titles;
    QTextStream in(&file);
    while (!in.atEnd()) titles.push_back(in.readLine());
    QStringListModel model(titles);
    QListView list;
    list.setModel(&model);
    list.setGeometry(110, 70, 1180, 760);
    list.show();
    return QApplication::exec();
}
