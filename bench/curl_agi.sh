#!/bin/bash
# The same job done the way an administrator would without this program: an
# AGI script around the curl command-line tool. Arguments as for
# hollowmere_agi: apipass url from to body msgqueueid context channel astchan
# branch. The trust store is curl's default or SSL_CERT_FILE.

# The AGI environment block ends with an empty line.
while IFS= read -r line && [ -n "$line" ]; do :; done

to=$4
case $to in *:*) to=${to#*:}; to=${to%%@*} ;; esac

if body=$(curl -sS --compressed -H "Authorization: Bearer $1" \
    --data-urlencode "action=send" \
    --data-urlencode "astchan=$9" \
    --data-urlencode "body=$5" \
    --data-urlencode "branch=${10}" \
    --data-urlencode "channel=$8" \
    --data-urlencode "context=$7" \
    --data-urlencode "from=$3" \
    --data-urlencode "msgqueueid=$6" \
    --data-urlencode "to=$to" \
    "$2/plugins/tarnwick/menu/api.php" 2>&1); then
  status=SUCCESS
else
  status=FAILURE
fi

echo "SET VARIABLE CHANNEL_RESULT $status"
read -r reply

# One AGI command is one line, and Asterisk splits it into words.
body=${body//$'\r'/ }
body=${body//$'\n'/ }
case $body in
  '' | *[[:space:]\"\\]*)
    body=${body//\\/\\\\}
    echo "SET VARIABLE RESULT \"${body//\"/\\\"}\"" ;;
  *) echo "SET VARIABLE RESULT $body" ;;
esac
read -r reply
