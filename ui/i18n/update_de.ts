<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>DowngradeGuard</name>
    <message>
        <source>Installing version %1 of %2, older than the installed version %3, because the command line names it</source>
        <translation>Installiere Version %1 von %2, älter als die installierte Version %3, weil die Befehlszeile sie nennt</translation>
    </message>
    <message>
        <source>Installing version %1 of %2, older than the installed version %3, because the channel changed from %4 to %5 since it was installed</source>
        <translation>Installiere Version %1 von %2, älter als die installierte Version %3, weil der Kanal seit ihrer Installation von %4 zu %5 gewechselt hat</translation>
    </message>
    <message>
        <source>Version %1 of %2 is older than the installed version %3: it is not installed, nothing was downloaded. To go back to version %1 on purpose, name it on the command line (update %2 %1).</source>
        <translation>Version %1 von %2 ist älter als die installierte Version %3: Sie wird nicht installiert, nichts wurde heruntergeladen. Um absichtlich zu Version %1 zurückzukehren, nennen Sie sie auf der Befehlszeile (update %2 %1).</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>Start Update</source>
        <translation>Update starten</translation>
    </message>
    <message>
        <source>Start Corvela</source>
        <translation>Corvela starten</translation>
    </message>
    <message>
        <source>Restart</source>
        <translation>Neu starten</translation>
    </message>
    <message>
        <source>Update</source>
        <translation>Aktualisierung</translation>
    </message>
    <message>
        <source>Question</source>
        <translation>Frage</translation>
    </message>
    <message>
        <source>&lt;p&gt;Update in progress.&lt;/p&gt;&lt;p&gt;Are you sure you want to abort?&lt;/p&gt;</source>
        <translation>&lt;p&gt;Aktualisierung läuft momentan.&lt;/p&gt;&lt;p&gt;Wirklich abbrechen?&lt;/p&gt;</translation>
    </message>
    <message>
        <source>Beta channel</source>
        <translation>Beta Channel</translation>
    </message>
    <message>
        <source>Alpha channel (%1)</source>
        <translation>Alpha Channel (%1)</translation>
    </message>
    <message>
        <source>The log of this run is in %1</source>
        <translation>Das Protokoll dieses Laufs liegt in %1</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>Error</source>
        <translation>Fehler</translation>
    </message>
    <message>
        <source>Failed to query latest client
version from update server.</source>
        <translation>Konnte aktuelle Client Version nicht
vom Aktualisierungsserver abfragen.</translation>
    </message>
    <message>
        <source>No client type specified</source>
        <translation>Kein Client Type angegeben</translation>
    </message>
    <message>
        <source>No client version specified</source>
        <translation>Keine Client Version angegeben</translation>
    </message>
</context>
</TS>
