# SPDX-License-Identifier: MIT
# fish completion for zarn
set -l commands send recv peers id trust forget
complete -c zarn -f
complete -c zarn -n "not __fish_seen_subcommand_from $commands" -a send -d 'send files and folders to a receiver'
complete -c zarn -n "not __fish_seen_subcommand_from $commands" -a recv -d 'receive files'
complete -c zarn -n "not __fish_seen_subcommand_from $commands" -a peers -d 'list the receivers heard'
complete -c zarn -n "not __fish_seen_subcommand_from $commands" -a id -d "show this machine's key and known peers"
complete -c zarn -n "not __fish_seen_subcommand_from $commands" -a trust -d "trust a machine's key"
complete -c zarn -n "not __fish_seen_subcommand_from $commands" -a forget -d "forget a machine's key"
complete -c zarn -n "not __fish_seen_subcommand_from $commands" -s h -l help -d 'show the help'
complete -c zarn -n "not __fish_seen_subcommand_from $commands" -s V -l version -d 'show the version'

complete -c zarn -n "__fish_seen_subcommand_from send recv id trust forget" -l identity -x -a '(__fish_complete_directories)' -d "folder of this machine's key and known peers"

complete -c zarn -n "__fish_seen_subcommand_from send" -F
complete -c zarn -n "__fish_seen_subcommand_from send" -l peer -x -d 'find the receiver by its device name'
complete -c zarn -n "__fish_seen_subcommand_from send" -l seconds -x -d 'how long to look for the peer'
complete -c zarn -n "__fish_seen_subcommand_from send" -l name -x -d 'the name standard input or the text is sent under'
complete -c zarn -n "__fish_seen_subcommand_from send" -l text -x -d 'send a short text'
complete -c zarn -n "__fish_seen_subcommand_from send" -l json -d 'one JSON object per event'
complete -c zarn -n "__fish_seen_subcommand_from send" -s q -l quiet -d 'print the outcomes only'
complete -c zarn -n "__fish_seen_subcommand_from send" -l tar -d 'send a folder as one archive, FOLDER.tar'
complete -c zarn -n "__fish_seen_subcommand_from send" -l plain -d 'send unencrypted'
complete -c zarn -n "__fish_seen_subcommand_from send" -l trust-new -d 'trust a key met for the first time without asking'

complete -c zarn -n "__fish_seen_subcommand_from recv" -s p -l port -x -d 'TCP port to listen on'
complete -c zarn -n "__fish_seen_subcommand_from recv" -s d -l dir -x -a '(__fish_complete_directories)' -d 'folder for received files'
complete -c zarn -n "__fish_seen_subcommand_from recv" -s y -l yes -d 'accept every offer without asking'
complete -c zarn -n "__fish_seen_subcommand_from recv" -l allow-hidden -d 'with --yes, accept hidden names too'
complete -c zarn -n "__fish_seen_subcommand_from recv" -l ask -d 'ask even when standard input is not a terminal'
complete -c zarn -n "__fish_seen_subcommand_from recv" -l extract -d 'unpack each received .tar'
complete -c zarn -n "__fish_seen_subcommand_from recv" -l max-size -x -d 'refuse offers larger than SIZE'
complete -c zarn -n "__fish_seen_subcommand_from recv" -l keep-free -x -d 'refuse offers that would leave less free'
complete -c zarn -n "__fish_seen_subcommand_from recv" -s q -l quiet -d 'no progress line'
complete -c zarn -n "__fish_seen_subcommand_from recv" -l secure-only -d 'refuse unencrypted offers'
complete -c zarn -n "__fish_seen_subcommand_from recv" -l known-only -d 'refuse offers from machines whose key is not known'
complete -c zarn -n "__fish_seen_subcommand_from recv" -l json -d 'one JSON object per event'

complete -c zarn -n "__fish_seen_subcommand_from peers" -s a -l all -d 'list every peer heard'
complete -c zarn -n "__fish_seen_subcommand_from peers" -s w -l watch -d 'redraw the table as peers come and go'
complete -c zarn -n "__fish_seen_subcommand_from peers" -l seconds -x -d 'how long to listen'
complete -c zarn -n "__fish_seen_subcommand_from peers" -l json -d 'one JSON object per peer'

complete -c zarn -n "__fish_seen_subcommand_from trust" -s y -l yes -d 'trust without asking'
complete -c zarn -n "__fish_seen_subcommand_from trust" -l seconds -x -d 'how long to look for the machine'
