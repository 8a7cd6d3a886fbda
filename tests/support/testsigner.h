#ifndef TESTSIGNER_H
#define TESTSIGNER_H

#include <QByteArray>
#include <QString>

// Signs test fixtures at test time with the development key pair of the source tree, the way the
// vendor's release process signs a product ini: the signature goes to the file's name + ".sig".
namespace TestSigner {
QByteArray signature(const QByteArray& content);
bool signFile(const QString& fileName);
}

#endif
