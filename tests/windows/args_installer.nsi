; A stand-in for the game's installer: it writes the parameters it was started with to
; installer-args.txt next to itself and ends, without a window. It is built for 64-bit Windows:
; the wine here runs 64-bit programs only.
Target amd64-unicode
Name "Valdoria test installer"
OutFile "${OUTFILE}"
SilentInstall silent
RequestExecutionLevel user

!include FileFunc.nsh

Section
  ${GetParameters} $0
  ; Written aside and renamed, so that a reader never sees half of it.
  FileOpen $1 "$EXEDIR\installer-args.tmp" w
  FileWrite $1 $0
  FileClose $1
  Rename "$EXEDIR\installer-args.tmp" "$EXEDIR\installer-args.txt"
SectionEnd
